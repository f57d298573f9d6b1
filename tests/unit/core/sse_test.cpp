// The event splitter every stream shares, the reading of fields, and the
// usage of chat events.
#include "core/sse.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fronts/chat/chat_events.hpp"

namespace kestrane {
namespace {

// The events (and raw pieces, marked) a splitter hands on for these chunks.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  SseSplitter splitter;
  std::vector<std::string> out;
  for (const std::string& c : chunks) {
    splitter.feed(
        c, [&](std::string_view e) { out.emplace_back(e); },
        [&](std::string_view raw) { out.push_back("raw:" + std::string(raw)); });
  }
  if (splitter.holding()) out.push_back("held:" + splitter.take_held());
  return out;
}

const std::string kStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
    ": keep-alive\n\n"
    "event: message_delta\r\ndata: {\"usage\":{\"output_tokens\":3}}\r\n\r\n"
    "\n"
    "data:[DONE]\n\n"
    "data: tail";

TEST(SseSplitterTest, EverySplitPointGivesTheSameWholeEvents) {
  const std::vector<std::string> expected = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n",
      ": keep-alive\n\n",
      "event: message_delta\r\ndata: {\"usage\":{\"output_tokens\":3}}\r\n\r\n",
      "\n",
      "data:[DONE]\n\n",
      "held:data: tail",
  };
  EXPECT_EQ(split({kStream}), expected);
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    EXPECT_EQ(split({kStream.substr(0, cut), kStream.substr(cut)}), expected) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : kStream) bytes.emplace_back(1, c);
  EXPECT_EQ(split(bytes), expected);
}

TEST(SseSplitterTest, AnOverlongEventPassesUnreadUpToItsEnd) {
  const std::string big = "data: " + std::string(kMaxSseEvent, 'x');
  std::vector<std::string> out = split({big.substr(0, 100), big.substr(100), "\n", "\ndata: next\n\n"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "raw:" + big);  // held bytes and the chunk that overflowed, together
  EXPECT_EQ(out[1], "raw:\n");
  EXPECT_EQ(out[2], "raw:\n");
  EXPECT_EQ(out[3], "data: next\n\n");
}

TEST(SseFieldTest, OneSpaceAfterTheColonIsOptional) {
  struct Case {
    std::string line;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"data: x", "x"}, {"data:x", "x"}, {"data:  x", " x"}, {"data:", ""},
      {"data", std::nullopt}, {" data: x", std::nullopt}, {"datum: x", std::nullopt},
      {"event: x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = sse_field(c.line, "data");
    EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.value) << c.line;
  }
  EXPECT_EQ(sse_data("event: e\ndata: a\r\ndata:b\n\n"), std::optional<std::string>("a\nb"));
  EXPECT_EQ(sse_data(": comment\n\n"), std::nullopt);
}

TEST(ChatEventUsageTest, Cases) {
  struct Case {
    std::string data;
    bool usable;
    std::uint64_t prompt, completion;
    bool usage_only;
  };
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":0}})", true, 12, 0, false},
      {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", false, 0, 0, false},
      {"[DONE]", false, 0, 0, false},
      {"", false, 0, 0, false},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":4}})", false, 0, 0, false},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":4}})", false, 0, 0, false},
      {R"({"usage":{"prompt_tokens":"3","completion_tokens":4}})", false, 0, 0, false},
      {R"({"usage":{"completion_tokens":4}})", false, 0, 0, false},
      {R"({"usage":null})", false, 0, 0, false},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4})", false, 0, 0, false},
      {R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":9,"total_tokens":16}})", true,
       7, 9, true},
      {R"({"\u0075sage":{"prompt_tokens":5,"completion_tokens":6}})", true, 5, 6, false},
      {R"({"choices":[{"delta":{"content":"usage"}}]})", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    ChatEventUsage u = read_chat_event_usage(c.data);
    EXPECT_EQ(u.usage.has_value(), c.usable) << c.data;
    EXPECT_EQ(u.usage_only, c.usage_only) << c.data;
    if (c.usable && u.usage) {
      EXPECT_EQ(u.usage->input(), c.prompt) << c.data;
      EXPECT_EQ(u.usage->output(), c.completion) << c.data;
    }
  }
}

TEST(SseSplitterTest, FuzzCorpusReplays) {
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
    EXPECT_EQ(split(chunks), split(one)) << entry.path();
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace kestrane
