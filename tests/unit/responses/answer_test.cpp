/*
 * Checks the translation of chat-completion answers, whole or streamed, into Responses API objects
 * and events. A whole body goes through one call and is compared as exact JSON text. A stream goes
 * through a converter that keeps state: start() comes first, feed() takes one chunk at a time, and
 * finish() or fail() ends it, after which a further finish() returns empty text. The text from
 * these calls is joined and then cut back into one summary line per event, so that order, sequence
 * numbers and statuses are compared together.
 */
#include "responses/answer.hpp"

#include <gtest/gtest.h>

#include "json/codec.hpp"

namespace kestrane::responses {
namespace {

// The part after "resp_" reappears in the ids of the output items, followed by their position:
// msg_abc_0, then fc_abc_1.
const ResponseIdentity kId{"resp_abc", "local-model", 1700000000};

// Uses EXPECT and falls back to an empty value, because the ASSERT macros cannot be used in a
// function that returns something.
JsonValue parse(std::string_view json) {
  auto v = read_json_value(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? v.value() : JsonValue();
}

TEST(ChatAnswerToResponse, TextAndCallsWithUsage) {
  auto out = chat_answer_to_response(
      R"({"id":"x","object":"chat.completion","choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"Looking.","tool_calls":[{"id":"call_1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":[\"ls\"]}"}}]}}],"usage":{"prompt_tokens":12,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}}})",
      kId);
  ASSERT_TRUE(out.ok()) << out.error().message;
  // The text becomes item 0 and the call item 1. The arguments stay a JSON string and are not
  // unpacked into an object, and total_tokens, absent from the input, is worked out as 12 + 5 =
  // 17.
  EXPECT_EQ(out.value(),
            R"({"created_at":1700000000,"error":null,"id":"resp_abc","incomplete_details":null,"instructions":null,"metadata":{},"model":"local-model","object":"response",)"
            R"("output":[{"content":[{"annotations":[],"text":"Looking.","type":"output_text"}],"id":"msg_abc_0","role":"assistant","status":"completed","type":"message"},)"
            R"({"arguments":"{\"cmd\":[\"ls\"]}","call_id":"call_1","id":"fc_abc_1","name":"shell","status":"completed","type":"function_call"}],)"
            R"("parallel_tool_calls":true,"status":"completed","tool_choice":"auto","tools":[],)"
            R"("usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":4},"output_tokens":5,"output_tokens_details":{"reasoning_tokens":2},"total_tokens":17}})");
}

TEST(ChatAnswerToResponse, LengthIsIncompleteAndNoUsageIsNull) {
  // Leaves out id, index and usage to show that they are not required. Missing usage has to be
  // written as null, not as zero counts.
  auto out = chat_answer_to_response(
      R"({"choices":[{"finish_reason":"length","message":{"role":"assistant","content":"abc"}}]})", kId);
  ASSERT_TRUE(out.ok());
  JsonValue v = parse(out.value());
  EXPECT_EQ(*v.find("status")->as_string(), "incomplete");
  EXPECT_EQ(*v.find("incomplete_details")->find("reason")->as_string(), "max_output_tokens");
  EXPECT_TRUE(v.find("usage")->is_null());
}

TEST(ChatAnswerToResponse, RejectsWhatIsNotAChatAnswer) {
  // The bodies fail one step later each time: no JSON, no choices, an empty list of choices, and a
  // choice without a message.
  for (const char* body : {"not json", "{}", R"({"choices":[]})", R"({"choices":[{"index":0}]})"}) {
    EXPECT_FALSE(chat_answer_to_response(body, kId).ok()) << body;
  }
}

// Each event of a stream as "type seq" plus its key fields, to compare as a table.
std::vector<std::string> events_of(const std::string& sse) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = sse.find("event: ", at)) != std::string::npos) {
    std::size_t eol = sse.find('\n', at);
    // The 7 is the length of "event: "; the name runs from there to the end of the line.
    std::string type = sse.substr(at + 7, eol - at - 7);
    std::size_t data = eol + 1;
    EXPECT_EQ(sse.substr(data, 6), "data: ");
    // A blank line ends the event. JSON text escapes its newlines, so the pair cannot turn up
    // inside the data and cut it short.
    std::size_t end = sse.find("\n\n", data);
    JsonValue v = parse(std::string_view(sse).substr(data + 6, end - data - 6));
    // The event name is sent twice, on its own line and inside the data, and the two must agree.
    EXPECT_EQ(*v.find("type")->as_string(), type);
    // std::get throws when the number is stored as another type, so a negative or fractional
    // sequence number would fail the test here.
    std::string line = type + " " + std::to_string(std::get<std::uint64_t>(v.find("sequence_number")->variant()));
    for (const char* key : {"delta", "text", "arguments"}) {
      // Only keys that are present are added, so one loop serves every kind of event. The strings
      // are already unescaped, which is why the expected lines show bare quotes.
      if (const JsonValue* f = v.find(key)) line += std::string(" ") + key + "=" + *f->as_string();
    }
    if (const JsonValue* item = v.find("item")) {
      line += " item=" + *item->find("type")->as_string() + "/" + *item->find("status")->as_string();
    }
    if (const JsonValue* r = v.find("response")) line += " status=" + *r->find("status")->as_string();
    out.push_back(line);
    // Steps over both newlines, so that the next search starts at the following event.
    at = end + 2;
  }
  return out;
}

TEST(StreamConverter, TextThenToolCallEveryEventKind) {
  StreamConverter c(kId);
  std::string sse = c.start();
  // The empty content and empty arguments must not produce delta events. Usage arrives after the
  // finish_reason, in a chunk without choices, so the final event cannot be built when the reason
  // is seen. The last chunk is not JSON and has to be passed over without ending the stream.
  for (const char* chunk : {
           R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
           R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
           R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})",
           R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_7","type":"function","function":{"name":"shell","arguments":""}}]}}]})",
           R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]}}]})",
           R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
           R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3}})",
           "not json at all"}) {
    sse += c.feed(chunk);
  }
  sse += c.finish();
  EXPECT_TRUE(c.finished());
  // The message is closed by events 6 to 8 before the call opens at 9. The done events repeat the
  // joined pieces: "Hel" and "lo" give "Hello", and the two argument pieces give {"a":1}.
  EXPECT_EQ(events_of(sse), (std::vector<std::string>{
                                "response.created 0 status=in_progress",
                                "response.in_progress 1 status=in_progress",
                                "response.output_item.added 2 item=message/in_progress",
                                "response.content_part.added 3",
                                "response.output_text.delta 4 delta=Hel",
                                "response.output_text.delta 5 delta=lo",
                                "response.output_text.done 6 text=Hello",
                                "response.content_part.done 7",
                                "response.output_item.done 8 item=message/completed",
                                "response.output_item.added 9 item=function_call/in_progress",
                                "response.function_call_arguments.delta 10 delta={\"a\":",
                                "response.function_call_arguments.delta 11 delta=1}",
                                "response.function_call_arguments.done 12 arguments={\"a\":1}",
                                "response.output_item.done 13 item=function_call/completed",
                                "response.completed 14 status=completed",
                            }));
  // The final event carries the whole answer and the usage.
  std::size_t last = sse.rfind("data: ");
  // Takes off the 6 characters of "data: " in front and the 2 newlines behind, hence the 8.
  JsonValue done = parse(std::string_view(sse).substr(last + 6, sse.size() - last - 8));
  const JsonValue& response = *done.find("response");
  EXPECT_EQ(response.find("output")->as_array()->size(), 2u);
  EXPECT_EQ(*response.find("output")->as_array()->at(1).find("call_id")->as_string(), "call_7");
  // The chunk gave no details for cached or reasoning tokens, and those two counts read as 0.
  EXPECT_EQ(read_usage(response), (ResponsesUsage{9, 3, 0, 0}));
  // Ending twice must not send a second final event.
  EXPECT_EQ(c.finish(), "");
}

TEST(StreamConverter, TwoCallsAndLengthLimit) {
  StreamConverter c(kId);
  std::string sse = c.start();
  // One chunk holds two whole calls and the finish reason. They are told apart by their index, and
  // the first has to be closed before the second is opened. Both items end as completed although
  // the response as a whole is incomplete.
  sse += c.feed(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}},{"index":1,"id":"b","function":{"name":"g","arguments":"[]"}}]},"finish_reason":"length"}]})");
  sse += c.finish();
  EXPECT_EQ(events_of(sse), (std::vector<std::string>{
                                "response.created 0 status=in_progress",
                                "response.in_progress 1 status=in_progress",
                                "response.output_item.added 2 item=function_call/in_progress",
                                "response.function_call_arguments.delta 3 delta={}",
                                "response.function_call_arguments.done 4 arguments={}",
                                "response.output_item.done 5 item=function_call/completed",
                                "response.output_item.added 6 item=function_call/in_progress",
                                "response.function_call_arguments.delta 7 delta=[]",
                                "response.function_call_arguments.done 8 arguments=[]",
                                "response.output_item.done 9 item=function_call/completed",
                                "response.incomplete 10 status=incomplete",
                            }));
}

TEST(StreamConverter, FailureEndsWithResponseFailed) {
  StreamConverter c(kId);
  std::string sse = c.start();
  // This chunk accounts for events 2 to 4: the item, its content part and the delta. The failure
  // is therefore number 5, and no done events are sent for the message left open.
  sse += c.feed(R"({"choices":[{"delta":{"content":"par"}}]})");
  sse += c.fail("the local model went away");
  EXPECT_TRUE(c.finished());
  auto events = events_of(sse);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "response.failed 5 status=failed");
  EXPECT_NE(sse.find(R"("error":{"code":"server_error","message":"the local model went away"})"), std::string::npos);
  // After a failure the converter stays silent: neither finish() nor a late chunk may add events
  // behind the final one.
  EXPECT_EQ(c.finish(), "");
  EXPECT_EQ(c.feed(R"({"choices":[{"delta":{"content":"late"}}]})"), "");
}

TEST(ErrorShapes, BodyEventAndTypes) {
  EXPECT_EQ(error_body("slow down", "rate_limit_error", "rate_limited"),
            R"({"error":{"code":"rate_limited","message":"slow down","param":null,"type":"rate_limit_error"}})");
  // The first argument is the sequence number, which the caller passes in. The closing blank line
  // belongs to the text, so it can be appended to a stream as it is.
  EXPECT_EQ(error_event(7, "stream_error", "broke"),
            "event: error\ndata: {\"code\":\"stream_error\",\"message\":\"broke\",\"param\":null,"
            "\"sequence_number\":7,\"type\":\"error\"}\n\n");
  struct Row { int status; const char* type; };
  // 413 shares the type of 400, and both 502 and 503 are reported as server_error.
  for (Row r : {Row{400, "invalid_request_error"}, Row{401, "authentication_error"},
                Row{403, "permission_error"}, Row{404, "not_found_error"}, Row{413, "invalid_request_error"},
                Row{429, "rate_limit_error"}, Row{502, "server_error"}, Row{503, "server_error"}}) {
    EXPECT_EQ(error_type_for_status(r.status), r.type) << r.status;
  }
}

}  // namespace
}  // namespace kestrane::responses
