// The local route of the Responses front through the real listener: the fast
// local rule on the last user input item, the chat request the local model
// receives, its answer converted back, and when the request goes remote instead.
#include <gtest/gtest.h>

#include "integration/server/proxy_fixture.hpp"
#include "json/codec.hpp"

namespace kestrane::testing {
namespace {

// The last user item asks for a shell task: a fast-local intent by default.
constexpr std::string_view kShellTask =
    R"({"model":"gpt-remote","instructions":"be brief","input":[{"role":"user","content":"explain the design"},)"
    R"({"role":"user","content":[{"type":"input_text","text":"list the files in src"}]}],)"
    R"("tools":[{"type":"function","name":"shell","parameters":{"type":"object"}},{"type":"web_search"},{"type":"namespace","name":"ns","tools":[]}])";

std::string shell_task(std::string_view extra = "") {
  return std::string(kShellTask) + std::string(extra) + "}";
}

constexpr std::string_view kRemoteAnswer = R"({"id":"resp_remote","output":[],"usage":{"input_tokens":1,"output_tokens":1}})";

class ResponsesLocalTest : public ProxyTest {
 protected:
  CurlReply post(std::string body) {
    return perform(json_post(url("/v1/responses"), std::move(body), {std::string("Authorization: ") + kSecret}));
  }
  void start() {
    upstream_.set_handler([](const RecordedRequest&) { return FakeReply::json(200, std::string(kRemoteAnswer)); });
    start_proxy([](Config& c) { c.llm.model = "local-model"; });
  }
};

TEST_F(ResponsesLocalTest, PlainAnswerOfTheLocalModelInResponsesShape) {
  local_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200,
        R"({"choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls src\"}"}}]}}],"usage":{"prompt_tokens":21,"completion_tokens":4}})");
  });
  start();
  CurlReply r = post(shell_task());
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = read_json_value(r.body);
  ASSERT_TRUE(v.ok()) << r.body;
  EXPECT_EQ(*v->find("object")->as_string(), "response");
  EXPECT_EQ(*v->find("status")->as_string(), "completed");
  const JsonValue& call = v->find("output")->as_array()->at(0);
  EXPECT_EQ(*call.find("type")->as_string(), "function_call");
  EXPECT_EQ(*call.find("call_id")->as_string(), "call_1");
  EXPECT_EQ(*call.find("arguments")->as_string(), R"({"cmd":"ls src"})");
  EXPECT_EQ(std::get<std::uint64_t>(v->find("usage")->find("input_tokens")->variant()), 21u);

  ASSERT_EQ(local_.request_count(), 1u);
  EXPECT_EQ(upstream_.request_count(), 0u);
  const RecordedRequest sent = local_.requests()[0];
  EXPECT_EQ(sent.header("authorization"), nullptr);
  EXPECT_EQ(sent.body,
            R"({"model":"local-model","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"explain the design"},)"
            R"({"role":"user","content":"list the files in src"}],"tools":[{"type":"function","function":{"name":"shell","parameters":{"type":"object"}}}]})");
  EXPECT_EQ(stat("llm", "requests"), 1u);
  EXPECT_EQ(stat("llm", "input_tokens"), 21u);
  EXPECT_EQ(stat("llm", "output_tokens"), 4u);
  EXPECT_TRUE(wait_for_line(log::Level::Debug, "Responses tools the local model cannot run are left out: web_search, namespace"));
  expect_secret_never_logged();
}

TEST_F(ResponsesLocalTest, StreamedAnswerBecomesResponsesEvents) {
  local_.set_handler([](const RecordedRequest&) { return FakeReply::stream(sse_chunks(12, 2)); });
  start();
  CurlReply r = post(shell_task(R"(,"stream":true)"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "text/event-stream");
  std::vector<std::string> types;
  for (std::size_t at = 0; (at = r.body.find("event: ", at)) != std::string::npos; at += 7) {
    types.push_back(r.body.substr(at + 7, r.body.find('\n', at) - at - 7));
  }
  EXPECT_EQ(types, (std::vector<std::string>{
                       "response.created", "response.in_progress", "response.output_item.added",
                       "response.content_part.added", "response.output_text.delta",
                       "response.output_text.delta", "response.output_text.done",
                       "response.content_part.done", "response.output_item.done", "response.completed"}));
  EXPECT_NE(r.body.find(R"("text":"Hello")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("input_tokens":12)"), std::string::npos);
  auto sent = read_chat_request(local_.requests()[0].body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->stream, true);
  ASSERT_TRUE(sent->stream_options);
  EXPECT_EQ(sent->stream_options->include_usage, true);
  EXPECT_EQ(stat("llm", "stream_requests"), 1u);
  EXPECT_EQ(stat("llm", "stream_input_tokens"), 12u);
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(ResponsesLocalTest, BrokenLocalStreamEndsWithResponseFailed) {
  local_.set_handler([](const RecordedRequest&) {
    return FakeReply::stream(sse_chunks(1, 1)).break_after_chunks(1);
  });
  start();
  CurlReply r = post(shell_task(R"(,"stream":true)"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("event: response.failed\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("response.completed"), std::string::npos);
  EXPECT_EQ(stat("remote", "stream_mid_errors"), 1u);
}

TEST_F(ResponsesLocalTest, WhatGoesRemoteInstead) {
  struct Row {
    const char* name;
    std::string body;
  };
  start();
  for (const Row& row : std::vector<Row>{
           // Only the upstream holds the earlier response.
           {"previous_response_id", shell_task(R"(,"previous_response_id":"resp_0")")},
           // The intent of the last user item is not a fast-local one.
           {"not_fast_local", R"({"model":"gpt-remote","input":[{"role":"user","content":"list the files"},{"role":"user","content":"explain the design"}]})"},
       }) {
    SCOPED_TRACE(row.name);
    const std::size_t before = upstream_.request_count();
    CurlReply r = post(row.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kRemoteAnswer);
    ASSERT_EQ(upstream_.request_count(), before + 1);
    EXPECT_EQ(upstream_.requests()[before].body, row.body);
  }
  EXPECT_EQ(local_.request_count(), 0u);
}

class ResponsesUnreachableLocalTest : public ResponsesLocalTest,
                                      public ::testing::WithParamInterface<bool> {};

// Nothing listens at the local endpoint: the request goes remote, unless its
// intent may never leave the machine, which gets the 503 in Responses shape.
TEST_P(ResponsesUnreachableLocalTest, FallsBackOrRefuses) {
  const bool may_leave = GetParam();
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::json(200, std::string(kRemoteAnswer)); });
  start_proxy([may_leave](Config& c) {
    c.llm.model = "local-model";
    c.llm.endpoint = "http://127.0.0.1:1/v1/chat/completions";
    if (!may_leave) c.routing.local_only_intents = {"SHELL"};
  });
  CurlReply r = post(shell_task());
  if (may_leave) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kRemoteAnswer);
    ASSERT_EQ(upstream_.request_count(), 1u);
    EXPECT_EQ(upstream_.requests()[0].body, shell_task());
  } else {
    EXPECT_EQ(r.status, 503);
    auto v = read_json_value(r.body);
    ASSERT_TRUE(v.ok()) << r.body;
    EXPECT_EQ(*v->find("error")->find("code")->as_string(), "local_model_unavailable");
    EXPECT_EQ(*v->find("error")->find("type")->as_string(), "server_error");
    EXPECT_EQ(upstream_.request_count(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(MayLeave, ResponsesUnreachableLocalTest, ::testing::Bool());

}  // namespace
}  // namespace kestrane::testing
