// The Messages converters: request reader and conversion, plain answers,
// stream events both ways, model map, stop reasons, usage and error shapes.
#include "messages/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/codec.hpp"
#include "types/glob.hpp"

namespace kestrane::messages {
namespace {

// Reads a Messages body and writes the resulting chat request as JSON. EXPECT is used because
// ASSERT needs a function returning void; a failed read therefore returns an empty string by hand,
// which cannot equal an expected body, and value() is not touched.
std::string chat_json(std::string_view body, std::string model = "up") {
  auto read = read_request(body);
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error());
  if (!read.ok()) return {};
  return write_json(to_chat_request(read.value(), std::move(model)));
}

// One request conversion. The input is parsed, so its line breaks and spacing do not matter, but
// the output is compared as text, so the order of members and the lack of spaces in chat_body are
// part of the expectation.
struct RequestCase {
  const char* name;
  const char* messages_body;
  const char* chat_body;
};

// The system prompt becomes the first chat message, with several text blocks joined by a newline
// ("a" and "b" give "a\nb"). A turn that holds a single text is written as a plain string; the
// image case, with several parts, keeps an array. The model is the one passed in, "up", not the
// one in the body.
TEST(MessagesRequest, ConvertsToChatCompletions) {
  // In the tool case each tool_result becomes a "tool" message of its own, placed before the
  // remaining text of the same user turn, so the answers directly follow the assistant message
  // with the calls. A result marked is_error gets the prefix "Error: ". Tool input travels as a
  // JSON text inside "arguments", and an assistant turn without text has content null. A streaming
  // request also gains stream_options, which asks the model for a usage count. In the tool schema,
  // "properties" comes out ahead of "type", unlike in the input.
  const RequestCase cases[] = {
      {"plain text and string system",
       R"({"model":"claude-x","max_tokens":64,"system":"be brief","messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"up","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],"max_tokens":64})"},
      {"system blocks joined, sampling, stop sequences, top_k, user id",
       R"({"model":"m","max_tokens":5,"system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"text","text":"b"}],
           "messages":[{"role":"user","content":[{"type":"text","text":"q"}]}],"temperature":0.5,"top_p":0.25,"top_k":7,
           "stop_sequences":["END","STOP"],"metadata":{"user_id":"u-1"}})",
       R"({"model":"up","messages":[{"role":"system","content":"a\nb"},{"role":"user","content":"q"}],"temperature":0.5,"top_p":0.25,"max_tokens":5,"stop":["END","STOP"],"top_k":7,"user":"u-1"})"},
      {"images base64 and url",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"text","text":"see"},
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA="}},
           {"type":"image","source":{"type":"url","url":"https://x/y.png"}}]}]})",
       R"({"model":"up","messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA="}},{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}],"max_tokens":1})"},
      {"tool use, tool results (text, blocks, error), thinking dropped",
       R"({"model":"m","max_tokens":9,"messages":[
           {"role":"user","content":"read two files"},
           {"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"s"},{"type":"text","text":"ok"},
             {"type":"tool_use","id":"t1","name":"Read","input":{"path":"a"}},
             {"type":"tool_use","id":"t2","name":"Read","input":{"path":"b"}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"A"},
             {"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"no such file"}]},
             {"type":"text","text":"go on"}]},
           {"role":"assistant","content":[{"type":"redacted_thinking","data":"x"},{"type":"tool_use","id":"t3","name":"Ls","input":{}}]}]})",
       R"({"model":"up","messages":[{"role":"user","content":"read two files"},{"role":"assistant","content":"ok","tool_calls":[{"id":"t1","type":"function","function":{"name":"Read","arguments":"{\"path\":\"a\"}"}},{"id":"t2","type":"function","function":{"name":"Read","arguments":"{\"path\":\"b\"}"}}]},{"role":"tool","content":"A","tool_call_id":"t1"},{"role":"tool","content":"Error: no such file","tool_call_id":"t2"},{"role":"user","content":"go on"},{"role":"assistant","content":null,"tool_calls":[{"id":"t3","type":"function","function":{"name":"Ls","arguments":"{}"}}]}],"max_tokens":9})"},
      {"tools and tool choice tool without parallel calls, streaming",
       R"({"model":"m","max_tokens":3,"stream":true,"messages":[{"role":"user","content":"x"}],
           "tools":[{"name":"Read","description":"reads","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],
           "tool_choice":{"type":"tool","name":"Read","disable_parallel_tool_use":true}})",
       R"({"model":"up","messages":[{"role":"user","content":"x"}],"max_tokens":3,"stream":true,"stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"Read","description":"reads","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}}],"tool_choice":{"type":"function","function":{"name":"Read"}},"parallel_tool_calls":false})"},
      {"a system message inside the conversation keeps its place; an unknown role is left out",
       R"({"model":"m","max_tokens":4,"messages":[{"role":"user","content":"q"},
           {"role":"system","content":[{"type":"text","text":"Shell: bash"}]},
           {"role":"narrator","content":"later role"},{"role":"assistant","content":"a"}]})",
       R"({"model":"up","messages":[{"role":"user","content":"q"},{"role":"system","content":"Shell: bash"},{"role":"assistant","content":"a"}],"max_tokens":4})"},
      {"block kinds a chat request cannot carry are left out",
       R"({"model":"m","max_tokens":2,"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"container_upload","file_id":"f"},
           {"type":"image","source":{"type":"file","file_id":"f"}},{"type":"tool_result","tool_use_id":"t","content":[{"type":"search_result","source":"s"},{"type":"text","text":"r"}]}]}]})",
       R"({"model":"up","messages":[{"role":"tool","content":"r","tool_call_id":"t"},{"role":"user","content":"a"}],"max_tokens":2})"},
      {"tool choice any", R"({"model":"m","max_tokens":3,"messages":[{"role":"user","content":"x"}],"tool_choice":{"type":"any"}})",
       R"({"model":"up","messages":[{"role":"user","content":"x"}],"max_tokens":3,"tool_choice":"required"})"},
      {"tool choice auto", R"({"model":"m","max_tokens":3,"messages":[{"role":"user","content":"x"}],"tool_choice":{"type":"auto"}})",
       R"({"model":"up","messages":[{"role":"user","content":"x"}],"max_tokens":3,"tool_choice":"auto"})"},
      {"tool choice none", R"({"model":"m","max_tokens":3,"messages":[{"role":"user","content":"x"}],"tool_choice":{"type":"none"}})",
       R"({"model":"up","messages":[{"role":"user","content":"x"}],"max_tokens":3,"tool_choice":"none"})"},
  };
  for (const RequestCase& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch; the name tells which one failed.
    EXPECT_EQ(chat_json(c.messages_body), c.chat_body) << c.name;
  }
}

// A refused request must say which member is wrong, as a dotted path with indexes counted from
// zero: the "messages.0.content.0.content.0.text" row is the first block inside the first tool
// result of the first message.
TEST(MessagesRequest, RejectsWithTheMemberAtFault) {
  // Each body breaks one rule, so the expected message does not depend on the order of the checks.
  // A missing member, a wrong type and a value out of range have different wordings: a missing
  // max_tokens is "Field required", while -1 asks for a non-negative integer.
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "The request body must be a JSON object"},
      {"{\"model\":", "The request body is not valid JSON"},
      {R"({"max_tokens":1,"messages":[]})", "model: Field required"},
      {R"({"model":"m","messages":[]})", "max_tokens: Field required"},
      {R"({"model":"m","max_tokens":-1,"messages":[]})", "max_tokens: Input should be a non-negative integer"},
      {R"({"model":"m","max_tokens":1,"messages":{}})", "messages: Input should be a valid list"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"text":"x"}]}]})",
       "messages.0.content.0.type: Field required"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"tool_use","id":"a","name":"b","input":[]}]}]})",
       "messages.0.content.0.input: Input should be an object"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text"}]}]}]})",
       "messages.0.content.0.content.0.text: Field required"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"AA"}}]}]})",
       "messages.0.content.0.source.media_type: Field required"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"tool"}})", "tool_choice.name: Field required"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tools":[{"name":"x"}]})", "tools.0.input_schema: Field required"},
      {R"({"model":"m","max_tokens":1,"messages":[],"stream":"yes"})", "stream: Input should be a valid boolean"},
  };
  for (const auto& [body, message] : cases) {
    auto read = read_request(body);
    // Stops here if the body was accepted, since error() below is meaningful only for a failed
    // read.
    ASSERT_FALSE(read.ok()) << body;
    // Only a part of the error is compared, so text around the message may change without breaking
    // the test.
    EXPECT_NE(read.error().find(message), std::string::npos) << body << " -> " << read.error();
  }
}

TEST(MessagesRequest, CountTokensNeedsNoMaxTokens) {
  const char* body = R"({"model":"m","messages":[{"role":"user","content":"abcdefgh"}]})";
  // The same body is refused as an ordinary request, because max_tokens is missing there; only the
  // CountTokens kind lifts that rule.
  EXPECT_FALSE(read_request(body).ok());
  auto read = read_request(body, RequestKind::CountTokens);
  ASSERT_TRUE(read.ok());
  // The single message has 8 characters and the estimate is 2, which fits four characters to a
  // token.
  EXPECT_EQ(estimate_input_tokens(read.value()), 2u);
}

TEST(MessagesModelMap, FirstMatchingGlobInOrderWins) {
  // Order matters: "claude-3-5-haiku-20241022" matches both the first and the last pattern and
  // must give "small". If "claude-*" stood first, it would hide the other two. The question mark
  // stands for one character, so "claude-4-opus" reaches "big".
  const std::vector<std::pair<std::string, std::string>> map = {
      {"claude-*haiku*", "small"}, {"claude-?-opus", "big"}, {"claude-*", "mid"}};
  // A name without a matching pattern comes back unchanged, as "gpt-4o" and the empty name show.
  const std::pair<const char*, const char*> cases[] = {
      {"claude-3-5-haiku-20241022", "small"}, {"claude-haiku-4-5", "small"},
      {"claude-4-opus", "big"},               {"claude-sonnet-4-5", "mid"},
      {"gpt-4o", "gpt-4o"},                   {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(map_model(map, in), out) << in;
  // A star may match nothing at all.
  EXPECT_TRUE(glob_match("*", "", GlobCase::Exact));
  // The first star takes "xx" and the second "yy"; without the final c, as in the next check, the
  // match fails.
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc", GlobCase::Exact));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy", GlobCase::Exact));
  // The pattern must cover the whole text, so a matching start is not enough.
  EXPECT_FALSE(glob_match("abc", "abcd", GlobCase::Exact));
}

TEST(MessagesStopReasons, MapBothWays) {
  // These three convert in both directions without loss, so the loop can check each pair both
  // ways.
  const std::pair<const char*, const char*> pairs[] = {
      {"stop", "end_turn"}, {"length", "max_tokens"}, {"tool_calls", "tool_use"}};
  for (const auto& [finish, stop] : pairs) {
    EXPECT_EQ(stop_reason_from_finish(finish), stop);
    EXPECT_EQ(finish_from_stop_reason(stop), finish);
  }
  // These two work in one direction only: "stop" converts back to "end_turn" and "tool_use"
  // converts back to "tool_calls", so they cannot be in the table above.
  EXPECT_EQ(finish_from_stop_reason("stop_sequence"), "stop");
  EXPECT_EQ(stop_reason_from_finish("function_call"), "tool_use");
}

TEST(MessagesErrors, ShapeAndTypeByStatus) {
  // Quotes in the message must be escaped, or the body would not be valid JSON.
  EXPECT_EQ(error_body("rate_limit_error", "slow \"down\""),
            R"({"type":"error","error":{"type":"rate_limit_error","message":"slow \"down\""}})");
  // The statuses 500, 502 and 504 share "api_error", while 529 has a type of its own.
  const std::pair<int, const char*> cases[] = {
      {400, "invalid_request_error"}, {401, "authentication_error"}, {403, "permission_error"},
      {404, "not_found_error"},       {413, "request_too_large"},    {429, "rate_limit_error"},
      {500, "api_error"},             {502, "api_error"},            {504, "api_error"},
      {529, "overloaded_error"}};
  for (const auto& [status, type] : cases) EXPECT_EQ(error_type_for_status(status), type) << status;
}

// One plain answer: the chat body as the model sends it, and the exact Messages body expected,
// compared as text including the order of members.
struct AnswerCase {
  const char* name;
  const char* chat;
  const char* messages;
};

// The answer id is the chat id with "msg_" in front, and the model is the one passed in, since
// these chat bodies name none. An answer without usage reports zeros rather than leaving the
// member out.
TEST(MessagesAnswer, ConvertsPlainChatAnswers) {
  // Chat counts cached tokens inside prompt_tokens, Messages counts them apart: 100 prompt tokens
  // with 60 cached become 40 input tokens and 60 cache reads. Empty tool arguments become an empty
  // object, and a text that is not a JSON object, such as "ls -l", is kept under an "arguments"
  // member, so input is an object in every case. A tool call under finish_reason "stop" still
  // gives "tool_use", and a text in the chat stop_reason, such as "END", gives "stop_sequence".
  const AnswerCase cases[] = {
      {"text",
       R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
       R"({"id":"msg_c1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":3,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"},
      {"text and two tool calls, cached prompt tokens",
       R"({"id":"c2","choices":[{"message":{"role":"assistant","content":"reading","tool_calls":[
           {"id":"call_a","type":"function","function":{"name":"Read","arguments":"{\"path\":\"a\"}"}},
           {"id":"call_b","type":"function","function":{"name":"Read","arguments":""}}]},"finish_reason":"tool_calls"}],
         "usage":{"prompt_tokens":100,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":60}}})",
       R"({"id":"msg_c2","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"reading"},{"type":"tool_use","id":"call_a","name":"Read","input":{"path":"a"}},{"type":"tool_use","id":"call_b","name":"Read","input":{}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":40,"output_tokens":7,"cache_creation_input_tokens":0,"cache_read_input_tokens":60}})"},
      {"cut at the length limit, no usage",
       R"({"id":"c3","choices":[{"message":{"role":"assistant","content":"abc"},"finish_reason":"length"}]})",
       R"({"id":"msg_c3","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"abc"}],"stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"},
      {"tool call under stop, arguments that are not an object",
       R"({"id":"c4","choices":[{"message":{"content":null,"tool_calls":[{"id":"k","function":{"name":"Run","arguments":"ls -l"}}]},"finish_reason":"stop"}]})",
       R"({"id":"msg_c4","type":"message","role":"assistant","model":"claude-x","content":[{"type":"tool_use","id":"k","name":"Run","input":{"arguments":"ls -l"}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"},
      {"a named stop text is a stop sequence",
       R"({"id":"c5","choices":[{"message":{"content":"a"},"finish_reason":"stop","stop_reason":"END"}]})",
       R"({"id":"msg_c5","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"a"}],"stop_reason":"stop_sequence","stop_sequence":"END","usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"},
  };
  for (const AnswerCase& c : cases) {
    auto answer = answer_from_chat(c.chat, "claude-x");
    // Ends the test on an empty result, because the lines below dereference it.
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->body, c.messages) << c.name;
    // Reads the usage back out of the written body; it must equal the usage the converter
    // returned, so the two routes to the counts cannot drift apart.
    auto usage = usage_of_answer(answer->body);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(*usage, answer->usage) << c.name;
  }
  // A text that is not JSON and a JSON body without choices both give an empty result instead of
  // an answer.
  EXPECT_FALSE(answer_from_chat("not json", "m").has_value());
  EXPECT_FALSE(answer_from_chat(R"({"error":{"message":"x"}})", "m").has_value());
}

// Builds a chat event stream: each text becomes a "data: " line, and the blank line after it ends
// the event.
std::string sse(std::initializer_list<const char*> datas) {
  std::string out;
  for (const char* d : datas) out += std::string("data: ") + d + "\n\n";
  return out;
}

// The event names of a Messages event stream, in order.
std::vector<std::string> event_names(std::string_view events) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while ((at = events.find("event: ", at)) != std::string_view::npos) {
    // Skips the 7 characters of "event: ", so the search goes on behind this match and the loop
    // moves forward.
    at += 7;
    // Takes the name up to the end of the line: "event: ping\n" gives "ping". Without a newline
    // the length is huge and substr cuts it at the end of the text. The search does not look at
    // line starts, so the payloads in these tests must not contain "event: ".
    names.emplace_back(events.substr(at, events.find('\n', at) - at));
  }
  return names;
}

// A stream that covers the awkward parts of chat chunks: an empty first content, a text in two
// pieces, one tool call whose arguments arrive in two fragments that are not valid JSON alone, a
// second call complete in one chunk, and the usage in a chunk without choices after the finish
// reason. The [DONE] mark closes it.
const std::string kTextAndTools = sse({
    R"({"id":"s1","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
    R"({"id":"s1","choices":[{"index":0,"delta":{"content":"Let me "}}]})",
    R"({"id":"s1","choices":[{"index":0,"delta":{"content":"look."}}]})",
    R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"Read","arguments":""}}]}}]})",
    R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]}}]})",
    R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a\"}"}}]}}]})",
    R"({"id":"s1","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"Read","arguments":"{\"path\":\"b\"}"}}]}}]})",
    R"({"id":"s1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
    R"({"id":"s1","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":9}})",
    "[DONE]"});

TEST(MessagesStream, TextThenTwoToolCallsAsOrderedBlocks) {
  StreamConverter converter("claude-x");
  std::string out = converter.feed(kTextAndTools);
  // The end is known once the [DONE] mark has been read, before finish() is called.
  EXPECT_TRUE(converter.saw_end());
  // The output of both calls is joined, so the test fixes the order of the events but not which
  // call emits the closing ones.
  out += converter.finish();
  // Blocks are numbered in one sequence over text and tools, so chat tool index 0 becomes block 1
  // and tool index 1 becomes block 2. A block is stopped before the next one starts. The empty
  // first content opens no block and sends no delta, and neither do the empty arguments of the
  // first call. The start event reports 0 input tokens because no estimate was given; the real 30
  // and 9 come in message_delta. Argument fragments are passed on as they arrive, without being
  // parsed.
  const std::string expected =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_s1\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-x\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,\"output_tokens\":0,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0}}}\n\n"
      "event: ping\ndata: {\"type\":\"ping\"}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Let me \"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"look.\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"call_1\",\"name\":\"Read\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"path\\\":\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"a\\\"}\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"call_2\",\"name\":\"Read\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"path\\\":\\\"b\\\"}\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},\"usage\":{\"input_tokens\":30,\"output_tokens\":9,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  EXPECT_EQ(out, expected);
  // A second finish() adds nothing, so closing twice cannot repeat message_stop.
  EXPECT_EQ(converter.finish(), "");
  EXPECT_EQ(converter.usage().output_tokens, 9u);
}

// The network may cut a stream at any byte, so the result must not depend on how the bytes are
// divided. The output for the undivided stream serves as the reference, and joining the pieces
// must give exactly the same text.
TEST(MessagesStream, SplitAnywhereGivesTheSameEvents) {
  StreamConverter whole("m");
  std::string expected = whole.feed(kTextAndTools);
  expected += whole.finish();
  // A step of 1 cuts between every two bytes, inside names, JSON escapes and line ends; 64 puts
  // longer runs into one call.
  for (std::size_t step : {1, 2, 7, 64}) {
    // A fresh converter for each step, because it keeps the state of one stream.
    StreamConverter pieces("m");
    std::string crlf;
    // Turns each line end into CR LF, which event streams allow as well. With a step of 1 the CR
    // and the LF arrive in separate calls and must still count as one line end, or an event would
    // be closed too early.
    for (char c : kTextAndTools) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string out;
    // The last piece may be shorter than the step; substr stops at the end of the text.
    for (std::size_t i = 0; i < crlf.size(); i += step) out += pieces.feed(std::string_view(crlf).substr(i, step));
    out += pieces.finish();
    EXPECT_EQ(out, expected) << step;
  }
}

// One stream, how it ends, and what must come out. The event names are compared in full and in
// order, while the payloads are checked only through the fragment in must_contain.
struct StreamCase {
  const char* name;
  // A string and not a pointer, since sse() returns a temporary that would be gone after the table
  // is built.
  std::string chat;
  bool finish;  // finish() after the bytes (else fail())
  std::vector<std::string> events;
  const char* must_contain;
};

TEST(MessagesStream, EveryEventKind) {
  // An empty stream still gives a complete message, without blocks and with "end_turn". A call
  // without an id gets the id "toolu_0", and without arguments its block has a start and a stop
  // but no delta. An error, from the model or from a broken transfer, is the last event: the open
  // block is not stopped, and neither message_delta nor message_stop follows. In the cached case
  // 10 prompt tokens with 4 cached give 6 input tokens and 4 cache reads.
  const StreamCase cases[] = {
      {"text cut at the limit", sse({R"({"id":"a","choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})", "[DONE]"}), true,
       {"message_start", "ping", "content_block_start", "content_block_delta", "content_block_stop", "message_delta", "message_stop"},
       R"("stop_reason":"max_tokens")"},
      {"named stop text", sse({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop","stop_reason":"END"}]})"}), true,
       {"message_start", "ping", "content_block_start", "content_block_delta", "content_block_stop", "message_delta", "message_stop"},
       R"("stop_reason":"stop_sequence","stop_sequence":"END")"},
      {"empty stream still closes", "", true, {"message_start", "ping", "message_delta", "message_stop"},
       R"("stop_reason":"end_turn")"},
      {"tool call without an id or arguments",
       sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"Ls"}}]},"finish_reason":"stop"}]})"}), true,
       {"message_start", "ping", "content_block_start", "content_block_stop", "message_delta", "message_stop"},
       R"("id":"toolu_0","name":"Ls")"},
      {"error event from the model", sse({R"({"id":"a","choices":[{"delta":{"content":"x"}}]})", R"({"error":{"message":"boom"}})"}), true,
       {"message_start", "ping", "content_block_start", "content_block_delta", "error"},
       R"({"type":"error","error":{"type":"api_error","message":"boom"}})"},
      {"broken transfer", sse({R"({"id":"a","choices":[{"delta":{"content":"x"}}]})"}), false,
       {"message_start", "ping", "content_block_start", "content_block_delta", "error"}, R"("message":"cut")"},
      {"cached prompt tokens as cache reads",
       sse({R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}}})"}), true,
       {"message_start", "ping", "message_delta", "message_stop"},
       R"("usage":{"input_tokens":6,"output_tokens":2,"cache_creation_input_tokens":0,"cache_read_input_tokens":4})"},
  };
  for (const StreamCase& c : cases) {
    StreamConverter converter("m");
    std::string out = converter.feed(c.chat);
    // fail() takes the message for the error event, which is why the broken transfer row looks for
    // "cut". In the row with a model error, finish() is called after the error and must not add
    // closing events.
    out += c.finish ? converter.finish() : converter.fail("cut");
    EXPECT_EQ(event_names(out), c.events) << c.name << "\n" << out;
    EXPECT_NE(out.find(c.must_contain), std::string::npos) << c.name << "\n" << out;
    // Holds for both ways of ending, by closing events or by an error.
    EXPECT_TRUE(converter.finished());
    // After the end both calls return an empty text, so a caller may close or fail the stream
    // again without sending a second ending.
    EXPECT_EQ(converter.finish(), "") << c.name;
    EXPECT_EQ(converter.fail("again"), "") << c.name;
  }
}

TEST(MessagesStream, InputEstimateUntilTheCountIsKnown) {
  // The second argument is an estimate of the input tokens, used as long as the model has not sent
  // a count; this stream has no usage chunk at all.
  StreamConverter converter("m", 42);
  std::string out = converter.feed(sse({R"({"choices":[{"delta":{"content":"x"}}]})"}));
  out += converter.finish();
  EXPECT_NE(out.find(R"("usage":{"input_tokens":42,"output_tokens":0)"), std::string::npos) << out;
  // The estimate must also stand in the closing message_delta, so no event may report 0 input
  // tokens.
  EXPECT_EQ(out.find(R"("input_tokens":0)"), std::string::npos) << out;
}

// The scanner reads the counts out of a stream that is already in Messages form. Output counts in
// message_delta are running totals, so the last one replaces the earlier ones: 1, then 10, then
// 25, and not their sum.
TEST(MessagesUsageScan, ReadsStartAndTheLastDeltaOnce) {
  // The first event ends its lines with CR LF and the others with LF, so both are covered in one
  // stream. The text delta contains a quoted "type":"message_delta" that is only content and must
  // not be taken for an event. In the last delta input_tokens is null, which must leave the 11
  // from message_start in place; the cache counts, absent from both deltas, are kept too.
  const std::string stream =
      "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":11,\"cache_creation_input_tokens\":5,\"cache_read_input_tokens\":100,\"output_tokens\":1}}}\r\n\r\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"{\\\"type\\\":\\\"message_delta\\\"\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":null},\"usage\":{\"output_tokens\":10}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"input_tokens\":null,\"output_tokens\":25}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  // The whole stream at once, then single bytes, then pieces of 13. The types are spelled out
  // because a braced list in a loop needs one type for all its elements.
  for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{13}}) {
    UsageScanner scanner;
    for (std::size_t i = 0; i < stream.size(); i += step) scanner.feed(std::string_view(stream).substr(i, step));
    EXPECT_TRUE(scanner.saw_usage());
    EXPECT_TRUE(scanner.saw_stop());
    EXPECT_FALSE(scanner.saw_error());
    // The order is input, output, cache creation, cache read.
    EXPECT_EQ(scanner.usage(), (MessagesUsage{11, 25, 5, 100})) << step;
    // The total adds both cache counts to the plain input: 11 + 5 + 100 = 116. Output tokens are
    // not part of it.
    EXPECT_EQ(scanner.usage().total_input(), 116u);
  }
  UsageScanner failed;
  // An error event sets its own flag and carries no counts, so saw_usage stays false.
  failed.feed("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"x\"}}\n\n");
  EXPECT_TRUE(failed.saw_error());
  EXPECT_FALSE(failed.saw_usage());
  // A writer that puts the type after a short member is still read.
  UsageScanner late;
  // These events have no "event:" line, so the kind has to come from the type inside the data. In
  // both, another member stands before it, and in the first a space follows the comma, so a check
  // for one fixed beginning of the line would miss them.
  late.feed("data: {\"index\":0, \"type\":\"message_delta\",\"usage\":{\"output_tokens\":3}}\n\n"
            "data: {\"v\":1,\"type\":\"message_stop\"}\n\n");
  EXPECT_TRUE(late.saw_usage());
  EXPECT_TRUE(late.saw_stop());
  EXPECT_EQ(late.usage().output_tokens, 3u);
}

}  // namespace
}  // namespace kestrane::messages
