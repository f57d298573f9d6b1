// Tool outputs of bodies relayed as received, shortened by edits of their bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/request_view.hpp"
#include "core/view_compression.hpp"
#include "json/codec.hpp"
#include "json/span_walk.hpp"
#include "pipeline/context_compressor.hpp"

namespace kestrane {
namespace {

std::string lit(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// `count` lines of a file; `extra` goes into each (quotes, escapes, UTF-8).
std::string file_lines(int from, int to, std::string_view extra = "") {
  std::string text;
  for (int i = from; i <= to; ++i) {
    text += "int line_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");";
    text.append(extra);
    text += "\n";
  }
  return text;
}

// With 50 lines per file: the first 50 kept, then the note.
std::string cut_file(int total, std::string_view extra = "") {
  return file_lines(1, 50, extra) + "[lines 51-" + std::to_string(total) + " of " + std::to_string(total) +
         " omitted; read the file again with an offset to see them]\n";
}

std::string listing(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "src/module" + std::to_string(i) + "/file.cpp\n";
  return text;
}

ContextCompressor compressor(bool enabled) {
  TextCompressionConfig config;
  config.enabled = enabled;
  config.max_files_in_listing = 20;
  config.max_lines_per_file = 50;
  config.max_diff_hunks = 10;
  return ContextCompressor(config);
}

std::string messages_body(std::string_view block) {
  return R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"read main.cpp"},)"
         R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{}}]},)"
         R"({"role":"user","content":[)" +
         std::string(block) + "]}]}";
}

std::string responses_body(std::string_view item) {
  return R"({"model":"gpt-x","input":[{"role":"user","content":"list src"},)"
         R"({"type":"function_call","call_id":"c1","name":"ls","arguments":"{}"},)" +
         std::string(item) + "]}";
}

struct Case {
  const char* name;
  std::string body;      // as the client sent it
  std::string expected;  // as it leaves
  std::uint64_t removed;  // bytes of decoded text taken out
};

std::vector<Case> cases() {
  const std::string file = file_lines(1, 120);
  const std::string odd = R"( "quoted" \ back\slash	tab é ✓)";
  const std::string odd_file = file_lines(1, 80, odd);
  std::vector<Case> out;
  out.push_back({"tool_result content string",
                 messages_body(R"({"type":"tool_result","tool_use_id":"t1","content":)" + lit(file) + "}"),
                 messages_body(R"({"type":"tool_result","tool_use_id":"t1","content":)" + lit(cut_file(120)) + "}"),
                 file.size() - cut_file(120).size()});
  out.push_back({"tool_result text blocks, type given last, an image between",
                 messages_body(R"({"tool_use_id":"t1","content":[{"text":)" + lit(file) +
                               R"(,"type":"text"},{"type":"image","source":{"type":"url","url":"https://x/y.png"}},)"
                               R"({"type":"text","text":"exit 0"}],"type":"tool_result"})"),
                 messages_body(R"({"tool_use_id":"t1","content":[{"text":)" + lit(cut_file(120)) +
                               R"(,"type":"text"},{"type":"image","source":{"type":"url","url":"https://x/y.png"}},)"
                               R"({"type":"text","text":"exit 0"}],"type":"tool_result"})"),
                 file.size() - cut_file(120).size()});
  out.push_back({"function_call_output string",
                 responses_body(R"({"type":"function_call_output","call_id":"c1","output":)" + lit(listing(300)) + "}"),
                 responses_body(R"({"type":"function_call_output","call_id":"c1","output":)" +
                                lit(listing(20) +
                                    "[entries 21-300 of 300 omitted; list again with a narrower path or pattern "
                                    "to see them]\n") +
                                "}"),
                 listing(300).size() - listing(20).size() -
                     std::string("[entries 21-300 of 300 omitted; list again with a narrower path or pattern to see them]\n").size()});
  out.push_back({"function_call_output text parts",
                 responses_body(R"({"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":)" +
                                lit(file) + "}]}"),
                 responses_body(R"({"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":)" +
                                lit(cut_file(120)) + "}]}"),
                 file.size() - cut_file(120).size()});
  out.push_back({"note and kept lines escaped",
                 messages_body(R"({"type":"tool_result","tool_use_id":"t1","content":)" + lit(odd_file) + "}"),
                 messages_body(R"({"type":"tool_result","tool_use_id":"t1","content":)" + lit(cut_file(80, odd)) + "}"),
                 odd_file.size() - cut_file(80, odd).size()});
  // Only tool outputs are shortened: a long user text, a long assistant
  // text, a short tool output and a long text block that is not one go whole.
  const std::string whole_messages =
      R"({"model":"claude-x","messages":[{"role":"user","content":)" + lit(file) +
      R"(},{"role":"assistant","content":[{"type":"text","text":)" + lit(file) +
      R"(}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"12 lines"},)"
      R"({"type":"text","text":)" + lit(file) + "}]}]}";
  out.push_back({"texts that stay whole (Messages)", whole_messages, whole_messages, 0});
  const std::string whole_responses =
      R"({"model":"gpt-x","instructions":)" + lit(file) + R"(,"input":[{"role":"user","content":[{"type":"input_text","text":)" +
      lit(file) + R"(}]},{"type":"message","role":"assistant","content":[{"type":"output_text","text":)" + lit(file) +
      R"(}]},{"type":"function_call","call_id":"c1","name":"cat","arguments":)" + lit(file) + "}]}";
  out.push_back({"texts that stay whole (Responses)", whole_responses, whole_responses, 0});
  return out;
}

TEST(ShortenToolOutputs, EditsTheBytesOfToolOutputsOnly) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto view = read_request_view(c.body);
    ASSERT_TRUE(view.ok());
    std::vector<json::Edit> edits;
    const std::uint64_t removed = shorten_tool_outputs(compressor(true), *view, edits);
    const std::string sent = json::apply_edits(c.body, edits);
    EXPECT_EQ(sent, c.expected);
    EXPECT_EQ(removed, c.removed);
    EXPECT_TRUE(read_json_value(sent).ok());

    // Off, nothing is looked at and every byte goes as sent.
    std::vector<json::Edit> none;
    EXPECT_EQ(shorten_tool_outputs(compressor(false), *view, none), 0u);
    EXPECT_TRUE(none.empty());
  }
}

// A tool output the guard redacted leaves redacted and shortened, in one edit.
TEST(ShortenToolOutputs, ShortensARedactedOutputInItsRedactedForm) {
  const std::string key = "AKIAIOSFODNN7EXAMPLE";
  const std::string file = "aws_key = " + key + "\n" + file_lines(2, 90);
  const std::string redacted = "aws_key = [REDACTED:aws-access-key]\n" + file_lines(2, 90);
  const std::string body =
      messages_body(R"({"type":"tool_result","tool_use_id":"t1","content":)" + lit(file) + "}");
  auto view = read_request_view(body);
  ASSERT_TRUE(view.ok());
  const std::size_t at = body.find(lit(file));
  std::vector<json::Edit> edits{json::Edit{json::Span{at, at + lit(file).size()}, lit(redacted)}};
  const std::uint64_t removed = shorten_tool_outputs(compressor(true), *view, edits);
  ASSERT_EQ(edits.size(), 1u);
  const std::string shortened = "aws_key = [REDACTED:aws-access-key]\n" + file_lines(2, 50) +
                                "[lines 51-90 of 90 omitted; read the file again with an offset to see them]\n";
  EXPECT_EQ(json::apply_edits(body, edits),
            messages_body(R"({"type":"tool_result","tool_use_id":"t1","content":)" + lit(shortened) + "}"));
  EXPECT_EQ(removed, redacted.size() - shortened.size());
}

}  // namespace
}  // namespace kestrane
