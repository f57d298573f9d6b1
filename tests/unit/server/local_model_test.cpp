// The call to the local model: what counts as unreachable (so that a request
// may go remote), what it sends, and that a known-down endpoint is not tried.
#include "core/local_model.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/local_route.hpp"
#include "error/client_error.hpp"
#include "intent/tool_call_sides.hpp"
#include "server/app_state.hpp"

namespace kestrane {
namespace {

// Answers every post with one scripted outcome and keeps what it was sent.
class ScriptedClient : public http::Client {
 public:
  // nullopt scripts a success: post then answers with status 200.
  explicit ScriptedClient(std::optional<ClientError> failure) : failure_(std::move(failure)) {}
  boost::asio::awaitable<Result<http::ClientResponse, ClientError>> post(
      http::ClientRequest request) override {
    // The request is recorded before the outcome is chosen, so a failing post counts as an attempt
    // too. The tests read sent.size() as the number of tries.
    sent.push_back(std::move(request));
    if (failure_) co_return *failure_;
    http::ClientResponse response;
    response.status = 200;
    co_return response;
  }
  std::vector<http::ClientRequest> sent;

 private:
  std::optional<ClientError> failure_;
};

// Builds a state whose outgoing client is the scripted one, so no socket is opened to the
// endpoint. The endpoint is set before the state is built because both the config copy and the
// LocalModelCheck take it from there. The pipeline's own LlmClient gets a null client, as these
// tests do not send through the pipeline.
std::shared_ptr<AppState> state_with(std::shared_ptr<http::Client> client) {
  Config config;
  config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
  auto state = std::make_shared<AppState>(AppState{
      config, Pipeline(config, LlmClient(LlmConfig{}, nullptr)), std::move(client),
      std::make_shared<RequestCounter>(), std::make_shared<StatsCell>(),
      std::make_shared<metrics::LocalModelCheck>(config.llm.endpoint), nullptr, nullptr, nullptr});
  return state;
}

// Runs the coroutine to its end on a private io_context and hands back its result. An exception
// thrown inside it comes out of future.get().
LocalReply call(std::shared_ptr<const AppState> state, const ChatCompletionRequest& request) {
  boost::asio::io_context ioc;
  auto future = boost::asio::co_spawn(ioc, post_to_local(std::move(state), request),
                                      boost::asio::use_future);
  // run_for returns as soon as no work is left, so the five seconds are an upper limit and not a
  // delay.
  ioc.run_for(std::chrono::seconds(5));
  return future.get();
}

ChatCompletionRequest local_request() {
  ChatCompletionRequest r;
  r.model = Config{}.llm.model;
  r.messages.push_back(ChatMessage{MessageRole::User, "list the files", {}, {}, {}});
  return r;
}

TEST(PostToLocal, OnlyAFailedConnectionIsUnreachable) {
  struct Case {
    const char* name;
    std::optional<ClientError> failure;
    LocalReply::Kind expected;
    // Whether the outcome must leave the endpoint marked as down in local_check, which makes later
    // calls skip it.
    bool marks_down;
  };
  ClientError connect_timeout(ClientError::Kind::Timeout, "timed out");
  // The phase is the only thing that sets this timeout apart from the "timed out after sending"
  // case. Before the connection stands, the model cannot have received the request, so it may go
  // elsewhere; afterwards it may already be at work on it.
  connect_timeout.set_connect_phase();
  const Case cases[] = {
      {"answered", std::nullopt, LocalReply::Kind::Answered, false},
      {"connection refused", ClientError(ClientError::Kind::Connect, "Connection refused"),
       LocalReply::Kind::Unreachable, true},
      {"slow to connect", connect_timeout, LocalReply::Kind::Unreachable, true},
      {"timed out after sending", ClientError(ClientError::Kind::Timeout, "timed out"),
       LocalReply::Kind::Failed, false},
      {"answer unreadable", ClientError(ClientError::Kind::Decode, "bad head"), LocalReply::Kind::Failed,
       false},
  };
  for (const Case& c : cases) {
    // Each case needs its own client and state: a down mark left by "connection refused" would
    // stop the next case from posting at all.
    auto client = std::make_shared<ScriptedClient>(c.failure);
    auto state = state_with(client);
    LocalReply reply = call(state, local_request());
    EXPECT_EQ(reply.kind, c.expected) << c.name;
    EXPECT_EQ(state->local_check->known_down(), c.marks_down) << c.name;
    // An ASSERT, since the checks below index sent[0].
    ASSERT_EQ(client->sent.size(), 1u) << c.name;
    // Sent to llm.endpoint as given, without any credential.
    EXPECT_EQ(client->sent[0].url, state->config.llm.endpoint);
    EXPECT_TRUE(client->sent[0].headers.empty()) << c.name;
    if (c.expected == LocalReply::Kind::Answered) {
      EXPECT_EQ(reply.response->status, 200);
      // The reported size is that of the body as sent, not of the request before it was
      // serialized.
      EXPECT_EQ(reply.request_bytes, client->sent[0].body.size());
    } else {
      ASSERT_TRUE(reply.error) << c.name;
      EXPECT_NE(reply.error->message().find("local model"), std::string::npos) << reply.error->message();
    }
  }
}

// The first call posts, fails to connect and marks the endpoint down. The second gives the same
// Unreachable answer from that mark alone, so the client still holds one request.
TEST(PostToLocal, AKnownDownEndpointIsNotTriedUntilItAnswers) {
  auto client = std::make_shared<ScriptedClient>(ClientError(ClientError::Kind::Connect, "refused"));
  auto state = state_with(client);
  EXPECT_EQ(call(state, local_request()).kind, LocalReply::Kind::Unreachable);
  EXPECT_EQ(call(state, local_request()).kind, LocalReply::Kind::Unreachable);
  EXPECT_EQ(client->sent.size(), 1u);  // the second request did not wait for a connect
  // A further failure report must leave the mark in place.
  state->local_check->report_unreachable("still down");
  EXPECT_TRUE(state->local_check->known_down());
}

// The setting permits the fallback and must_stay_local vetoes it, so one of the four combinations
// allows it.
TEST(LocalFallback, SettingAndLocalOnlyIntentsDecide) {
  struct Case {
    bool setting;
    bool must_stay;
    bool expected;
  };
  const Case cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    Config config;
    config.routing.local_unavailable_fallback_to_remote = c.setting;
    LocalPlan plan;
    plan.must_stay_local = c.must_stay;
    EXPECT_EQ(may_fall_back_to_remote(config, plan), c.expected) << c.setting << c.must_stay;
  }
  // The flag picks the explanation: true points to the setting that kept the request local, false
  // says that the model is not reachable. The status is 503 for both.
  const Error no_fit = local_unavailable_error(true);
  const Error down = local_unavailable_error(false);
  EXPECT_EQ(no_fit.http_status(), 503);
  EXPECT_EQ(down.http_status(), 503);
  EXPECT_NE(no_fit.message().find("routing.local-only-intents"), std::string::npos);
  EXPECT_NE(down.message().find("not reachable"), std::string::npos);
}

// The plan reads the shared memory, the reported context and the readiness off the state.
TEST(LocalRouteContextTest, PlanSeesWhatTheStateKnows) {
  auto state = state_with(std::make_shared<ScriptedClient>(std::nullopt));
  // Without this entry the tool result's call id would be unknown, and a continuation of an
  // unknown call goes remote whatever its size.
  state->tool_call_sides->remember("call_1", Side::Local);
  ChatCompletionRequest r;
  r.model = "claude-sonnet-4-5";
  r.messages = {ChatMessage{MessageRole::User, "list the files", {}, {}, {}},
                ChatMessage{MessageRole::Tool, std::string(30000, 'x'), {}, std::string("call_1"), {}}};
  // 30,000 bytes do not fit 6,144 tokens but fit three quarters of 32,768.
  EXPECT_EQ(plan_fast_local(*state, r, false).kind, LocalPlan::Kind::NoFit);
  // The reported context replaces the configured one, raising the budget from 6,144 to 24,576
  // tokens. The same request now fits: 14 + 200 bytes for the question and 30,000 + 200 for the
  // tool result make 30,414, or 7,604 tokens rounded up.
  state->local_check->set_reported_context(32768, "GET http://127.0.0.1:9/props n_ctx");
  const LocalPlan plan = plan_fast_local(*state, r, false);
  EXPECT_EQ(plan.kind, LocalPlan::Kind::Local);
  EXPECT_EQ(plan.reason, "tool_continuation call_1 local; prompt 7,604 tokens ≤ budget 24,576");

  // This model name makes the request auxiliary, a class that goes local by default. The request
  // stays the same for both plans below; the unreachable report between them is what turns the
  // second one remote.
  r.model = "gpt-4o-mini";
  r.messages = {ChatMessage{MessageRole::User, "a title", {}, {}, {}}};
  EXPECT_EQ(plan_fast_local(*state, r, false).kind, LocalPlan::Kind::Local);
  state->local_check->report_unreachable("refused");
  EXPECT_EQ(plan_fast_local(*state, r, false).kind, LocalPlan::Kind::Remote);
  // The plan is handed the state's own memory.
  EXPECT_EQ(local_route_context(*state).sides, state->tool_call_sides.get());
}

}  // namespace
}  // namespace kestrane
