// The SSE line scanner that picks token usage out of relayed event lines.
#include "server/sse_scanner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrane {
namespace {

std::vector<std::pair<std::uint64_t, std::uint64_t>> scan(const std::vector<std::string>& chunks) {
  SseLineScanner scanner;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
  for (const auto& c : chunks) {
    scanner.feed(c, [&](const SseUsage& u) { found.emplace_back(u.prompt_tokens, u.completion_tokens); });
  }
  return found;
}

using Found = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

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
    if (c.usable) {
      EXPECT_EQ(u.prompt_tokens, c.prompt) << c.line;
      EXPECT_EQ(u.completion_tokens, c.completion) << c.line;
    }
  }
}

const std::string kStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":22}}\r\n\r\n"
    "data: [DONE]\n\n";

TEST(SseLineScannerTest, EverySplitPointReadsEachLineOnce) {
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    EXPECT_EQ(scan({kStream.substr(0, cut), kStream.substr(cut)}), (Found{{11, 22}})) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : kStream) bytes.emplace_back(1, c);
  EXPECT_EQ(scan(bytes), (Found{{11, 22}}));
}

TEST(SseLineScannerTest, LineWithoutLineFeedIsNotRead) {
  EXPECT_EQ(scan({R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1}})"}), Found{});
}

TEST(SseLineScannerTest, SeveralUsageEventsEachCount) {
  std::string line = "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n";
  EXPECT_EQ(scan({line + line}), (Found{{1, 2}, {1, 2}}));
}

TEST(SseLineScannerTest, UnfinishedLineAtCapIsKept) {
  std::string usage = "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"p\":\"";
  std::string pad(kMaxPendingSseLine - usage.size() - 2, 'x');
  std::string line = usage + pad + "\"}";
  ASSERT_EQ(line.size(), kMaxPendingSseLine);
  SseLineScanner scanner;
  Found found;
  auto sink = [&](const SseUsage& u) { found.emplace_back(u.prompt_tokens, u.completion_tokens); };
  scanner.feed(line, sink);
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
  scanner.feed(std::string(kMaxPendingSseLine + 1 - first.size(), 'y'), sink);
  EXPECT_EQ(scanner.pending_size(), 0u);
  // The tail of the dropped line looks like a usage line: it must not be read.
  scanner.feed(usage + "\n" + next, sink);
  EXPECT_EQ(found, (Found{{3, 4}}));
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
    if (bytes.empty()) continue;
    ++files;
    // Same splitting as the fuzz target: the first byte picks the chunk length.
    std::size_t step = static_cast<unsigned char>(bytes[0]) + 1;
    std::vector<std::string> chunks;
    for (std::size_t i = 1; i < bytes.size(); i += step) chunks.push_back(bytes.substr(i, step));
    std::vector<std::string> one = {bytes.substr(1)};
    EXPECT_EQ(scan(chunks), scan(one)) << entry.path();
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace kestrane
