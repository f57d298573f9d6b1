// The SSE line scanner that picks token usage out of relayed event lines.
#include "core/sse_scanner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrane {
namespace {

// Checks line by line which SSE lines count as usage, then checks that the scanner and the usage
// event filter give the same result wherever a stream is cut into chunks. scan() feeds the chunks
// to one fresh scanner, which keeps an unfinished line between calls, and collects the token pairs
// in the order they are reported. filter_all() does the same for the filter and appends what
// release() hands back at the end. Further tests go up to and beyond kMaxPendingSseLine, where the
// scanner drops an unfinished line but the filter passes it on. The last test replays corpus files
// from disk.
std::vector<std::pair<std::uint64_t, std::uint64_t>> scan(const std::vector<std::string>& chunks) {
  SseLineScanner scanner;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
  for (const auto& c : chunks) {
    scanner.feed(c, [&](const SseUsage& u) { found.emplace_back(u.prompt_tokens, u.completion_tokens); });
  }
  return found;
}

using Found = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A usable line starts with "data: " including the space, holds complete JSON and gives both
// counts as non-negative integers. One count may be zero, so 12 and 0 is usable, but 0 and 0 is
// not. A trailing carriage return is accepted, and keys are compared after JSON unescaping, so an
// escaped "usage" still matches.
TEST(SseUsageLineTest, Cases) {
  struct Case {
    std::string line;
    bool usable;
    std::uint64_t prompt, completion;
  };
  const Case cases[] = {
      {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":0}})", true, 12, 0},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", false, 0, 0},
      {R"(data:{"usage":{"prompt_tokens":3,"completion_tokens":4}})", false, 0, 0},
      {"data: [DONE]", false, 0, 0},
      {"data: ", false, 0, 0},
      {"data:", false, 0, 0},
      {R"(data: {"usage":{"prompt_tokens":12.0,"completion_tokens":4}})", false, 0, 0},
      {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":4}})", false, 0, 0},
      {R"(data: {"usage":{"prompt_tokens":"3","completion_tokens":4}})", false, 0, 0},
      {R"(data: {"usage":{"completion_tokens":4}})", false, 0, 0},
      {R"(data: {"usage":null})", false, 0, 0},
      {R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4})", false, 0, 0},
      {R"(event: {"usage":{"prompt_tokens":3,"completion_tokens":4}})", false, 0, 0},
      {R"( data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})", false, 0, 0},
      {"data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r", true, 3, 4},
      {R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":9,"total_tokens":16}})",
       true, 7, 9},
      {R"(data: {"\u0075sage":{"prompt_tokens":5,"completion_tokens":6}})", true, 5, 6},
      {R"(data: {"choices":[{"delta":{"content":"usage"}}]})", false, 0, 0},
  };
  for (const Case& c : cases) {
    SseUsage u;
    EXPECT_EQ(parse_sse_usage_line(c.line, u), c.usable) << c.line;
    // The counts are compared for usable lines only; the zeros in the other rows are fillers and
    // say nothing about what the parser leaves in u.
    if (c.usable) {
      EXPECT_EQ(u.prompt_tokens, c.prompt) << c.line;
      EXPECT_EQ(u.completion_tokens, c.completion) << c.line;
    }
  }
}

// The usage line ends in CR LF and the others in LF, so some cuts fall between the two bytes of a
// line ending.
const std::string kStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":22}}\r\n\r\n"
    "data: [DONE]\n\n";

TEST(SseLineScannerTest, EverySplitPointReadsEachLineOnce) {
  // The range includes both 0 and the full size, so the first and last rounds also feed an empty
  // chunk.
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    EXPECT_EQ(scan({kStream.substr(0, cut), kStream.substr(cut)}), (Found{{11, 22}})) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : kStream) bytes.emplace_back(1, c);
  EXPECT_EQ(scan(bytes), (Found{{11, 22}}));
}

// The text is a valid usage line, but the scanner reads a line only once its line feed arrives,
// and scan() has no final flush.
TEST(SseLineScannerTest, LineWithoutLineFeedIsNotRead) {
  EXPECT_EQ(scan({R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1}})"}), Found{});
}

// Equal events are reported separately rather than merged or reduced to the last one, so a caller
// that adds them up gets 2 and 4 here.
TEST(SseLineScannerTest, SeveralUsageEventsEachCount) {
  std::string line = "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n";
  EXPECT_EQ(scan({line + line}), (Found{{1, 2}, {1, 2}}));
}

TEST(SseLineScannerTest, UnfinishedLineAtCapIsKept) {
  std::string usage = "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"p\":\"";
  // The 2 leaves room for the closing quote and brace, which makes the line exactly as long as the
  // cap. The subtraction is unsigned, so the cap must exceed the length of the usage part by at
  // least 2.
  std::string pad(kMaxPendingSseLine - usage.size() - 2, 'x');
  std::string line = usage + pad + "\"}";
  ASSERT_EQ(line.size(), kMaxPendingSseLine);
  SseLineScanner scanner;
  Found found;
  auto sink = [&](const SseUsage& u) { found.emplace_back(u.prompt_tokens, u.completion_tokens); };
  scanner.feed(line, sink);
  // A line of exactly the cap is still kept; the limit is crossed by the next byte that is not a
  // line feed.
  EXPECT_EQ(scanner.pending_size(), kMaxPendingSseLine);
  scanner.feed("\n", sink);
  EXPECT_EQ(found, (Found{{1, 2}}));
  EXPECT_EQ(scanner.pending_size(), 0u);
}

TEST(SseLineScannerTest, OverlongUnfinishedLineIsDroppedUpToItsLineFeed) {
  std::string usage = "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}";
  std::string next = "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n";
  SseLineScanner scanner;
  Found found;
  auto sink = [&](const SseUsage& u) { found.emplace_back(u.prompt_tokens, u.completion_tokens); };
  // One byte over the cap, fed in two pieces so that the cap is crossed while buffering.
  std::string first = "data: {\"p\":\"" + std::string(kMaxPendingSseLine / 2, 'x');
  scanner.feed(first, sink);
  // Brings the total to the cap plus one byte, with no line feed so far. The scanner empties its
  // buffer and from then on skips input until a line feed.
  scanner.feed(std::string(kMaxPendingSseLine + 1 - first.size(), 'y'), sink);
  EXPECT_EQ(scanner.pending_size(), 0u);
  // The tail of the dropped line looks like a usage line: it must not be read.
  scanner.feed(usage + "\n" + next, sink);
  EXPECT_EQ(found, (Found{{3, 4}}));
}

// The event needs a top-level "choices" that is an empty array and a "usage" that is an object, in
// either order. Zero counts or an empty usage object are enough here, unlike in
// parse_sse_usage_line(), because this decides whether the event is relayed and not what is
// counted.
TEST(UsageOnlyEventTest, Cases) {
  struct Case {
    std::string line;
    bool usage_only;
  };
  const Case cases[] = {
      {R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":9}})", true},
      {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\r", true},
      {R"(data: {"usage":{},"choices":[]})", true},
      {R"(data: {"\u0063hoices":[],"usage":{}})", true},
      {R"(data: {"choices":[{"index":0,"delta":{}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})", false},
      {R"(data: {"choices":[],"usage":null})", false},
      {R"(data: {"choices":[]})", false},
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1}})", false},
      {R"(data: {"choices":{},"usage":{}})", false},
      {R"(data: {"x":{"choices":[],"usage":{}}})", false},
      {R"(data:{"choices":[],"usage":{}})", false},
      {R"(data: {"choices":[],"usage":{})", false},
      {"data: [DONE]", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_usage_only_event(c.line), c.usage_only) << c.line;
}

std::string filter_all(const std::vector<std::string>& chunks, bool* held_at_end = nullptr) {
  UsageEventFilter filter;
  std::string out;
  for (const auto& c : chunks) out += filter.feed(c);
  // Has to be asked before release(), which hands out the held bytes.
  if (held_at_end) *held_at_end = filter.holding();
  return out + filter.release();
}

TEST(UsageEventFilterTest, DropsTheUsageEventWithItsBlankLineAtEverySplitPoint) {
  const std::string kept =
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
      ": comment\r\n\r\n";
  // With CR LF endings the blank line is itself two bytes long. The filter must remember across
  // chunks that the event before it was dropped, or a stray blank line would reach the output.
  const std::string dropped = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\r\n\r\n";
  const std::string done = "data: [DONE]\n\n";
  const std::string all = kept + dropped + done;
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    EXPECT_EQ(filter_all({all.substr(0, cut), all.substr(cut)}), kept + done) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : all) bytes.emplace_back(1, c);
  EXPECT_EQ(filter_all(bytes), kept + done);
}

TEST(UsageEventFilterTest, PassesCompleteLinesAtOnceAndHoldsOnlyAnUnfinishedOne) {
  UsageEventFilter filter;
  // The start of the second line is held because it could still turn into a usage event; the next
  // call returns it together with its remainder.
  EXPECT_EQ(filter.feed("data: {\"a\":1}\n\ndata: {\"b\""), "data: {\"a\":1}\n\n");
  EXPECT_TRUE(filter.holding());
  EXPECT_EQ(filter.feed(":2}\n"), "data: {\"b\":2}\n");
  EXPECT_FALSE(filter.holding());
  // A blank line not after a dropped event is kept; so is a second blank line after one.
  EXPECT_EQ(filter.feed("\n"), "\n");
  // The first line feed ends the dropped event, the second is its blank line and goes with it, and
  // the third is passed on.
  EXPECT_EQ(filter.feed("data: {\"choices\":[],\"usage\":{}}\n\n\n"), "\n");
  // An unfinished line at the end is handed on as received.
  EXPECT_EQ(filter.feed("data: {\"choices\":[],\"usage\":{}}"), "");
  EXPECT_EQ(filter.release(), "data: {\"choices\":[],\"usage\":{}}");
}

TEST(UsageEventFilterTest, OverlongLineIsPassedOnUnreadUpToItsLineFeed) {
  const std::string head = "data: {\"p\":\"" + std::string(kMaxPendingSseLine / 2, 'x');
  const std::string rest = std::string(kMaxPendingSseLine, 'y') + "\"}";
  UsageEventFilter filter;
  EXPECT_EQ(filter.feed(head), "");
  // The two pieces together exceed the cap, so the held head comes out joined to the new bytes.
  // Nothing is lost, whereas the scanner discards such a line.
  EXPECT_EQ(filter.feed(rest), head + rest);
  EXPECT_FALSE(filter.holding());
  // The tail up to the line feed is not held either; the next line is read again.
  EXPECT_EQ(filter.feed("zz\ndata: {\"choices\":[],\"usage\":{}}\n\ndata: 1\n"), "zz\ndata: 1\n");
}

TEST(SseLineScannerTest, FuzzCorpusReplays) {
  const std::filesystem::path dir =
      std::filesystem::path(KESTRANE_SOURCE_DIR) / "tests/fuzz/corpus/sse_scanner";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    std::string bytes = data.str();
    // An empty file has no first byte to take the chunk length from.
    if (bytes.empty()) continue;
    ++files;
    // Same splitting as the fuzz target: the first byte picks the chunk length.
    std::size_t step = static_cast<unsigned char>(bytes[0]) + 1;
    std::vector<std::string> chunks;
    // Byte 0 is the length, so the data starts at 1. The unsigned cast keeps step between 1 and
    // 256: a byte of 0xFF gives 256, while as a signed char it would give 0 and the loop would not
    // end.
    for (std::size_t i = 1; i < bytes.size(); i += step) chunks.push_back(bytes.substr(i, step));
    std::vector<std::string> one = {bytes.substr(1)};
    // Compares the two ways of feeding with each other and not with a fixed result, so a corpus
    // file may hold arbitrary bytes.
    EXPECT_EQ(scan(chunks), scan(one)) << entry.path();
  }
  // Without this the test would pass on an empty corpus directory.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace kestrane
