// The Messages API front through the real listener: native relay over
// HTTP/1.1 and HTTP/2, broken streams, the egress guard's actions, an upstream
// that cannot be reached, and translation with its credential and model map.
#include <gtest/gtest.h>

#include "integration/server/proxy_fixture.hpp"

namespace kestrane::testing {
namespace {

constexpr const char* kKey = "sk-ant-integration-0042";
constexpr std::string_view kPlanted = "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";

const std::string kBody =
    R"({"model":"claude-int","max_tokens":8,  "thinking":{"type":"enabled","budget_tokens":64},)"
    R"("messages":[{"role":"user","content":[{"type":"text","text":"Explain the design","cache_control":{"type":"ephemeral"}}]}]})";

const std::string kAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-int","content":[{"type":"text","text":"ok"}],)"
    R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":3,"cache_creation_input_tokens":4,"cache_read_input_tokens":5,"output_tokens":6}})";

std::string event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

class MessagesTest : public ProxyTest {
 protected:
  void start(const std::function<void(Config&)>& tweak = {}) {
    start_proxy([&](Config& config) {
      config.messages.upstream_url = upstream_.url();
      config.routing.fast_local_intents.clear();
      if (tweak) tweak(config);
    });
  }
  CurlReply post(std::string path, std::string body, CurlCall::Version version = CurlCall::Version::Http1) {
    CurlCall call = json_post(url(path), std::move(body),
                              {std::string("x-api-key: ") + kKey, "anthropic-version: 2023-06-01",
                               "anthropic-beta: future-flag-1"});
    call.version = version;
    return perform(call);
  }
  void expect_key_never_logged() const {
    for (const auto& r : capture_.records()) {
      EXPECT_EQ(r.message.find(kKey), std::string::npos) << r.target << ": " << r.message;
    }
  }
};

TEST_F(MessagesTest, NativeRelaysBytesQueryAndHeadersOverBothProtocols) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, kAnswer)
        .with_header("request-id", "req_42")
        .with_header("anthropic-ratelimit-tokens-remaining", "99")
        .with_header("x-upstream-internal", "not for the client");
  });
  start();
  for (auto version : {CurlCall::Version::Http1, CurlCall::Version::Http2PriorKnowledge}) {
    CurlReply reply = post("/v1/messages?beta=true", kBody, version);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, kAnswer);
    ASSERT_NE(reply.header("request-id"), nullptr);
    EXPECT_EQ(*reply.header("request-id"), "req_42");
    ASSERT_NE(reply.header("anthropic-ratelimit-tokens-remaining"), nullptr);
    // Every end-to-end header of the answer comes back.
    ASSERT_NE(reply.header("x-upstream-internal"), nullptr);
    RecordedRequest got = upstream_.requests().back();
    EXPECT_EQ(got.target, "/v1/messages?beta=true");
    EXPECT_EQ(got.body, kBody);
    ASSERT_NE(got.header("x-api-key"), nullptr);
    EXPECT_EQ(*got.header("x-api-key"), kKey);
    ASSERT_NE(got.header("anthropic-beta"), nullptr);
    EXPECT_EQ(*got.header("anthropic-beta"), "future-flag-1");
    EXPECT_EQ(got.header("content-type") != nullptr ? *got.header("content-type") : "", "application/json");
  }
  EXPECT_EQ(model_stat("claude-int", "requests"), 2u);
  EXPECT_EQ(model_stat("claude-int", "input_tokens"), 2u * (3 + 4 + 5));
  EXPECT_EQ(model_stat("claude-int", "output_tokens"), 2u * 6);
  expect_key_never_logged();
}

TEST_F(MessagesTest, ErrorsAndUnknownPathsInTheMessagesShape) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")
        .with_header("retry-after", "3");
  });
  start();
  CurlReply overloaded = post("/v1/messages", kBody);
  EXPECT_EQ(overloaded.status, 529);
  EXPECT_NE(overloaded.body.find("overloaded_error"), std::string::npos);
  ASSERT_NE(overloaded.header("retry-after"), nullptr);

  CurlReply unknown = post("/v1/messages/nothing-here?beta=true", R"({"model":"m","messages":[]})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"type":"error","error":{"type":"not_found_error","message":"Not found: /v1/messages/nothing-here"}})");
  // A shape the proxy would not read is the remote API's to judge: relayed, its answer relayed.
  CurlReply judged = post("/v1/messages", R"({"model":"m","messages":[]})");
  EXPECT_EQ(judged.status, 529);
  EXPECT_EQ(upstream_.request_count(), 2u);
  // What is not JSON at all the proxy cannot relay as a request: refused in the Messages shape.
  CurlReply broken = post("/v1/messages", R"({"model":"m",)");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find(R"("type":"invalid_request_error")"), std::string::npos) << broken.body;
  EXPECT_EQ(upstream_.request_count(), 2u);
}

TEST_F(MessagesTest, NativeStreamBrokenAfterItStartedEndsWithAnErrorEvent) {
  const std::string start_event = event(
      "message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":2,"output_tokens":1}}})");
  upstream_.set_handler([&](const RecordedRequest&) {
    return FakeReply::stream({{start_event}, {event("ping", R"({"type":"ping"})")}}).break_after_chunks(2);
  });
  start();
  CurlReply reply = post("/v1/messages", R"({"model":"claude-cut","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.rfind(start_event, 0), 0u) << reply.body;
  const std::string tail = "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\"";
  EXPECT_NE(reply.body.find(tail), std::string::npos) << reply.body;
  EXPECT_EQ(stat("remote", "stream_mid_errors"), 1u);
  EXPECT_EQ(model_stat("claude-cut", "input_tokens"), 2u);
}

TEST_F(MessagesTest, UnreachableUpstreamIs502) {
  start([](Config& config) { config.messages.upstream_url = "http://127.0.0.1:1"; });
  CurlReply reply = post("/v1/messages", kBody);
  EXPECT_EQ(reply.status, 502);
  EXPECT_NE(reply.body.find(R"({"type":"error","error":{"type":"api_error","message":"Failed to reach the Messages upstream)"),
            std::string::npos)
      << reply.body;
}

struct GuardCase {
  std::string action;
  int status;
  std::size_t upstream_requests;
  std::size_t local_requests;
};

class MessagesGuardTest : public MessagesTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(MessagesGuardTest, PlantedSecretNeverLeavesTheMachine) {
  const GuardCase c = GetParam();
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::json(200, kAnswer); });
  local_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, R"({"id":"l","choices":[{"message":{"role":"assistant","content":"local"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
  });
  start([&](Config& config) {
    config.egress_guard.enabled = true;
    config.egress_guard.action = c.action;
  });
  std::string body = R"({"model":"claude-g","max_tokens":8,"system":"token )" + std::string(kPlanted) +
                     R"(","messages":[{"role":"user","content":"Explain the design"}]})";
  CurlReply reply = post("/v1/messages", body);
  EXPECT_EQ(reply.status, c.status) << reply.body;
  EXPECT_EQ(upstream_.request_count(), c.upstream_requests);
  EXPECT_EQ(local_.request_count(), c.local_requests);
  for (const RecordedRequest& r : upstream_.requests()) {
    EXPECT_EQ(r.body.find(kPlanted), std::string::npos);
    EXPECT_NE(r.body.find("[REDACTED:github-token#1]"), std::string::npos) << r.body;
  }
  for (const RecordedRequest& r : local_.requests()) {
    EXPECT_EQ(r.header("x-api-key"), nullptr);
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
  }
  if (c.action == "block") {
    EXPECT_NE(reply.body.find(R"({"type":"error","error":{"type":"permission_error")"), std::string::npos);
    EXPECT_EQ(reply.body.find(kPlanted), std::string::npos);
  }
  if (c.action == "local") {
    EXPECT_NE(reply.body.find(R"("content":[{"type":"text","text":"local"}])"), std::string::npos);
  }
  expect_key_never_logged();
}

INSTANTIATE_TEST_SUITE_P(Actions, MessagesGuardTest,
                         ::testing::Values(GuardCase{"redact", 200, 1, 0}, GuardCase{"block", 403, 0, 0},
                                           GuardCase{"local", 200, 0, 1}),
                         [](const auto& info) { return info.param.action; });

struct LocalCase {
  const char* name;
  bool local_up;
  bool must_stay_local;
  int status;
  std::size_t upstream_requests;
  const char* body_part;
};

class MessagesLocalRouteTest : public MessagesTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(MessagesLocalRouteTest, LocalAnswerFallbackOrRefusal) {
  const LocalCase c = GetParam();
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::json(200, kAnswer); });
  local_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, R"({"id":"l","choices":[{"message":{"role":"assistant","content":"from local"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2}})");
  });
  start([&](Config& config) {
    if (!c.local_up) {
      config.llm.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
    }
    // "Explain the design" is an architecture question.
    if (c.must_stay_local) {
      config.routing.local_only_intents = {"ARCHITECTURE"};
    } else {
      config.routing.fast_local_intents = {"ARCHITECTURE"};
      config.routing.confidence_threshold = 0.5f;
    }
  });
  CurlReply reply = post("/v1/messages", kBody);
  EXPECT_EQ(reply.status, c.status) << reply.body;
  EXPECT_NE(reply.body.find(c.body_part), std::string::npos) << reply.body;
  EXPECT_EQ(upstream_.request_count(), c.upstream_requests);
  if (c.local_up) {
    ASSERT_EQ(local_.request_count(), 1u);
    const RecordedRequest got = local_.requests().front();
    EXPECT_EQ(got.header("x-api-key"), nullptr);
    EXPECT_EQ(got.header("authorization"), nullptr);
    EXPECT_NE(got.body.find(R"("messages":[{"role":"user","content":"Explain the design"}])"), std::string::npos) << got.body;
    EXPECT_EQ(model_stat(config_.llm.model, "input_tokens"), 5u);
  }
  expect_key_never_logged();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, MessagesLocalRouteTest,
    ::testing::Values(
        LocalCase{"answered", true, false, 200, 0, R"("content":[{"type":"text","text":"from local"}],"stop_reason":"end_turn")"},
        LocalCase{"unreachable_goes_remote", false, false, 200, 1, R"("id":"msg_1")"},
        LocalCase{"unreachable_must_stay", false, true, 503, 0, R"({"type":"error","error":{"type":"api_error","message":"the local model (llm.endpoint) is not reachable)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessagesTest, TranslateSendsTheKeyAsBearerAndMapsTheModel) {
  upstream_.set_handler([](const RecordedRequest& r) {
    if (r.body.find("\"model\":\"limited\"") != std::string::npos) {
      return FakeReply::json(429, R"({"error":{"message":"slow down"}})").with_header("retry-after", "9");
    }
    return FakeReply::json(200, R"({"id":"c","choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"length"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})");
  });
  start([](Config& config) {
    config.messages.mode = "translate";
    config.messages.model_map = {{"claude-*-limited", "limited"}, {"claude-*", "chat-model"}};
  });
  CurlReply reply = post("/v1/messages", kBody);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"id":"msg_c","type":"message","role":"assistant","model":"claude-int","content":[{"type":"text","text":"hi"}],"stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":4,"output_tokens":2,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})");
  RecordedRequest got = upstream_.requests().back();
  EXPECT_EQ(got.target, "/v1/chat/completions");
  ASSERT_NE(got.header("authorization"), nullptr);
  EXPECT_EQ(*got.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(got.header("x-api-key"), nullptr);
  EXPECT_EQ(got.header("anthropic-beta"), nullptr);
  EXPECT_EQ(got.body,
            R"({"model":"chat-model","messages":[{"role":"user","content":"Explain the design"}],"max_tokens":8})");

  CurlReply limited = post("/v1/messages", R"({"model":"claude-x-limited","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
  ASSERT_NE(limited.header("retry-after"), nullptr);
  EXPECT_EQ(*limited.header("retry-after"), "9");
  expect_key_never_logged();
}

// A tool result leaves a translated request shortened as it would leave the
// native path or a chat request: by the compression rules, with the note.
TEST_F(MessagesTest, TranslateShortensToolResultsLikeTheOtherPaths) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, R"({"id":"c","choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})");
  });
  std::string file;
  for (int i = 1; i <= 120; ++i) file += "line " + std::to_string(i) + " of the file\\n";
  const std::string body =
      R"({"model":"claude-int","max_tokens":8,"messages":[{"role":"user","content":"read a.txt"},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{"path":"a.txt"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" + file + R"("}]}]})";
  start([](Config& config) {
    config.messages.mode = "translate";
    config.text_compression.enabled = true;
  });
  CurlReply reply = post("/v1/messages", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string sent = upstream_.requests().back().body;
  EXPECT_NE(sent.find("line 50 of the file"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("line 51 of the file"), std::string::npos) << sent;
  EXPECT_NE(sent.find("lines 51-120 of 120 omitted"), std::string::npos) << sent;
}

}  // namespace
}  // namespace kestrane::testing
