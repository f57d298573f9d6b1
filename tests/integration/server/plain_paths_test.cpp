// Bypass, fast local routing, the local pass-through and the pipeline's routes.
#include <gtest/gtest.h>

#include "integration/server/proxy_fixture.hpp"
#include "json/codec.hpp"

namespace kestrane::testing {
namespace {

// The body the proxy sends on: the request as read, written back canonically.
std::string canonical(const std::string& body) {
  // Unknown members such as "extra" are kept, so a comparison with a forwarded body covers them
  // too. A parse failure is recorded by the EXPECT and yields an empty string, which lets the
  // caller's comparison fail without touching a missing value.
  auto parsed = read_chat_request(body, ReadOptions{.keep_unknown_members = true});
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? write_json(parsed.value()) : std::string();
}

// Built by hand so that the body carries "extra", a member the records do not know. The literals
// stop before the opening quote of each value because append_json_string writes the quotes as well
// as the escapes. There is no "stream" member, which matters to is_classification_call.
std::string chat(std::string_view model, std::string_view user_text) {
  std::string body = R"({"model":)";
  append_json_string(body, model);
  body += R"(,"messages":[{"role":"user","content":)";
  append_json_string(body, user_text);
  body += R"(}],"temperature":0.7,"extra":{"dropped":true}})";
  return body;
}

TEST_F(ProxyTest, BypassForwardsExactlyAndCountsTokens) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(201, R"({"id":"u","usage":{"prompt_tokens":10,"completion_tokens":5}})")
        .with_header("x-request-id", "abc");
  });
  start_proxy();
  const std::string body = chat("Remote Model", "architecture question");
  CurlReply r = post_chat(body, {"X-Kestrane-Bypass: TRUE", std::string("Authorization: ") + kSecret});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"id":"u","usage":{"prompt_tokens":10,"completion_tokens":5}})");
  // The upstream's id under the proxy's name for it; the reply's own id is the proxy's.
  ASSERT_NE(r.header("x-kestrane-request-id"), nullptr);
  EXPECT_EQ(*r.header("x-kestrane-request-id"), "abc");
  ASSERT_NE(r.header("x-request-id"), nullptr);
  EXPECT_EQ(r.header("x-request-id")->size(), 16u);

  ASSERT_EQ(upstream_.request_count(), 1u);
  RecordedRequest sent = upstream_.requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.body, canonical(body));
  // Members the records do not know go on by default.
  EXPECT_NE(sent.body.find(R"("extra":{"dropped":true})"), std::string::npos);
  ASSERT_NE(sent.header("authorization"), nullptr);
  EXPECT_EQ(*sent.header("authorization"), kSecret);
  EXPECT_EQ(local_.request_count(), 0u);

  EXPECT_EQ(stat("remote", "bypass_requests"), 1u);
  EXPECT_EQ(stat("remote", "requests"), 0u);
  EXPECT_EQ(stat("remote", "input_tokens"), 10u);
  EXPECT_EQ(stat("remote", "output_tokens"), 5u);
  EXPECT_EQ(model_stat("Remote Model", "requests"), 1u);
  EXPECT_EQ(model_stat("Remote Model", "total_tokens"), 15u);
  EXPECT_EQ(stat("", "requests_processed"), 1u);
  EXPECT_TRUE(capture_.contains(
      log::Level::Info, "kestrane::server",
      "Chat completion request: model=Remote Model, messages=1, stream=false, bypass=true"));
  expect_secret_never_logged();
}

TEST_F(ProxyTest, BypassWithoutAuthorizationSendsNoneAndRelaysErrors) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(401, R"({"error":{"message":"bad key"}})");
  });
  start_proxy();
  CurlReply r = post_chat(chat("m", "hello"), {"x-kestrane-bypass: true"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":{"message":"bad key"}})");
  ASSERT_EQ(upstream_.request_count(), 1u);
  // An absent credential stays absent; the proxy puts nothing in its place.
  EXPECT_EQ(upstream_.requests()[0].header("authorization"), nullptr);
  EXPECT_EQ(stat("remote", "bypass_requests"), 1u);
  // Zero here means that an entry for "m" exists: model_stat gives UINT64_MAX when the model or
  // the member is missing.
  EXPECT_EQ(model_stat("m", "total_tokens"), 0u);
}

TEST_F(ProxyTest, BypassToUnreachableUpstreamIs502) {
  start_proxy([](Config& c) {
    // The tweak runs after start_proxy has filled in the fake upstream's URL, so this assignment
    // replaces it.
    c.server.upstream_url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
  });
  CurlReply r = post_chat(chat("m", "hello"), {"x-kestrane-bypass: true"});
  EXPECT_EQ(r.status, 502);
  // rfind with position 0 tests for a prefix. What follows it describes the connection error and
  // is left open, as its wording depends on the system.
  EXPECT_EQ(r.body.rfind(
                R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )",
                0),
            0u)
      << r.body;
  // A call that never got through is not counted as a bypass, though the request still counts as
  // processed.
  EXPECT_EQ(stat("remote", "bypass_requests"), 0u);
  EXPECT_EQ(stat("", "requests_processed"), 1u);
}

TEST_F(ProxyTest, FastRouteSendsShellRequestsToTheLocalModelWithoutCredential) {
  start_proxy();
  CurlReply r = post_chat(chat("gpt-remote", "list the files here"),
                          {std::string("Authorization: ") + kSecret});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"id":"l1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
  ASSERT_EQ(local_.request_count(), 1u);
  RecordedRequest sent = local_.requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), nullptr);
  auto req = read_chat_request(sent.body);
  ASSERT_TRUE(req.ok()) << sent.body;
  EXPECT_EQ(req->model, config_.llm.model);
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_TRUE(wait_for_line(
      log::Level::Info,
      "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/1; reason: "));
  EXPECT_TRUE(wait_for_line(log::Level::Info, "Local LLM complete (model=" + config_.llm.model + " elapsed="));
  EXPECT_EQ(stat("llm", "requests"), 1u);
  EXPECT_EQ(stat("llm", "input_tokens"), 7u);
  EXPECT_EQ(model_stat(config_.llm.model, "output_tokens"), 3u);
  expect_secret_never_logged();
}

TEST_F(ProxyTest, FastRouteOverBudgetFallsBackToThePipeline) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})");
  });
  start_proxy([](Config& c) { c.llm.max_context = 100; });
  CurlReply r = post_chat(chat("gpt-remote", "list the files " + std::string(1000, 'x')));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(wait_for_line(log::Level::Info,
                            "Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 "
                            "messages exceed local budget, falling back; reason: "));
  EXPECT_TRUE(wait_for_line(log::Level::Info, "Intent: "));
  // Only the classification call reached the local model.
  for (const auto& req : local_.requests()) EXPECT_TRUE(is_classification_call(req));
}

// A client that names the local model gets the pass-through: the body goes on as it is, even with
// 5000 characters against a context of 10, and the local model's own failure comes back with its
// status and text.
TEST_F(ProxyTest, NamingTheLocalModelGoesLocalUntruncated) {
  local_.set_handler([](const RecordedRequest&) { return FakeReply::text(500, "local broke"); });
  start_proxy([](Config& c) { c.llm.max_context = 10; });
  // No test setting changes llm.model here, so this literal has to be a name that the default
  // configuration takes for the local model. If that default changes, this test and the next one
  // must follow.
  const std::string body = chat("qwen2-vl-7b-instruct-q4_k_m", std::string(5000, 'z'));
  CurlReply r = post_chat(body, {std::string("Authorization: ") + kSecret});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "local broke");
  ASSERT_NE(r.header("content-type"), nullptr);
  // The client is told application/json even though the body relayed here is plain text.
  EXPECT_EQ(*r.header("content-type"), "application/json");
  ASSERT_EQ(local_.request_count(), 1u);
  // Comparing the whole body rules out a shortened text, a replaced model name and a lost "extra"
  // in one check.
  EXPECT_EQ(local_.requests()[0].body, canonical(body));
  EXPECT_EQ(local_.requests()[0].header("authorization"), nullptr);
  // Not JSON: nothing recorded.
  EXPECT_EQ(stat("llm", "requests"), 0u);
  expect_secret_never_logged();
}

TEST_F(ProxyTest, NamingTheLocalModelWhileItIsDownIs503) {
  start_proxy([](Config& c) {
    c.llm.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
  });
  CurlReply r = post_chat(chat("qwen2-vl-7b-instruct-q4_k_m", "hi"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body.rfind(
                R"({"error":{"code":"LOCAL_MODEL_UNAVAILABLE","message":"Local model unavailable: the local model (llm.endpoint) is not reachable)",
                0),
            0u)
      << r.body;
  // Naming the local model is an explicit choice, so the request is refused and counted as such
  // instead of being sent to the upstream.
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(stat("local_fallbacks", "refused"), 1u);
}

// The local-only route is answered by the local model with the conversation
// fitted to its context, never with a text of the proxy's own.
TEST_F(ProxyTest, LocalOnlyRouteIsAnsweredByTheLocalModel) {
  // With no fast intents the SHELL request passes the fast route by and reaches the pipeline,
  // which is where local_only is decided.
  start_proxy([](Config& c) { c.routing.fast_local_intents.clear(); });
  // SHELL at 0.8 routes local_only; the listing and counting rules propose two commands.
  const std::string body =
      R"({"model":"client-model","messages":[{"role":"system","content":"abc"},)"
      R"({"role":"user","content":"list the src folder and how many files"}],"temperature":0.7})";
  CurlReply r = post_chat(body, {std::string("Authorization: ") + kSecret});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"id":"l1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
  EXPECT_TRUE(capture_.contains(log::Level::Info, "kestrane::server",
                                "Intent: SHELL, Route: local_only, Local: true"));
  EXPECT_TRUE(capture_.contains(log::Level::Info, "kestrane::server", "Pre-executing 2 local commands"));
  std::vector<RecordedRequest> answers;
  // The pipeline's classification call lands on the same fake, so it has to be filtered out before
  // the answering calls are counted.
  for (const auto& req : local_.requests()) {
    if (!is_classification_call(req)) answers.push_back(req);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].header("authorization"), nullptr);
  auto sent = read_chat_request(answers[0].body);
  ASSERT_TRUE(sent.ok()) << answers[0].body;
  EXPECT_EQ(sent->model, config_.llm.model);
  // Both messages arrive and the question is word for word the client's: the two commands run
  // beforehand add nothing to it.
  ASSERT_EQ(sent->messages.size(), 2u);
  EXPECT_EQ(sent->messages[1].content.text_content(), "list the src folder and how many files");
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(stat("local", "requests"), 1u);
  EXPECT_EQ(stat("llm", "requests"), 1u);
  EXPECT_EQ(stat("llm", "input_tokens"), 7u);
  expect_secret_never_logged();
}

// Where a request meant for the local model goes when the local model cannot
// take it: remote as the remote-only route sends it, unless it must stay.
struct FallbackCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits, as
  // GoogleTest requires.
  const char* name;
  // When true, the endpoint points at a port nobody listens on, and the local fake gets no calls
  // at all.
  bool local_down;
  std::uint64_t max_context;
  // Intents for the fast route. When empty, the same SHELL text has to go through the pipeline.
  std::vector<std::string> fast;
  // Intents that must stay local: for these, trouble with the local model ends in a refusal even
  // while the fallback setting is on.
  std::vector<std::string> local_only;
  bool fallback_setting;
  // Adds 4000 characters to the text, which is meant to exceed a max_context of 1000.
  bool large;
  // Also decides where the requests must have gone: 200 means the upstream answered both, 503
  // means it saw none.
  int status;
  // The member of "local_fallbacks" that must reach 2, one for each request sent.
  const char* counter;
};

// ProxyTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class LocalFallback : public ProxyTest, public ::testing::WithParamInterface<FallbackCase> {};

// Each case sends the same SHELL request twice and checks the reply, where the requests went, the
// counter and the log. The upstream's body differs from local_default's, so the reply tells who
// answered.
TEST_P(LocalFallback, GoesRemoteOrIsRefusedAndIsCounted) {
  const FallbackCase& c = GetParam();
  const std::string text = c.large ? "list the files\n" + std::string(4000, 'x') : "list the files";
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, R"({"id":"r1","usage":{"prompt_tokens":2,"completion_tokens":1}})");
  });
  // Capturing by reference is enough, since start_proxy calls the tweak before it returns.
  start_proxy([&](Config& cfg) {
    if (c.local_down) {
      cfg.llm.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
    }
    cfg.llm.max_context = c.max_context;
    cfg.routing.fast_local_intents = c.fast;
    cfg.routing.local_only_intents = c.local_only;
    cfg.routing.local_unavailable_fallback_to_remote = c.fallback_setting;
  });
  // Two rounds are needed to tell what happens per request, the counter, from what happens once,
  // the warning.
  for (int i = 0; i < 2; ++i) {
    CurlReply r = post_chat(chat("gpt-remote", text), {std::string("Authorization: ") + kSecret});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 503) {
      EXPECT_NE(r.body.find("LOCAL_MODEL_UNAVAILABLE"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, R"({"id":"r1","usage":{"prompt_tokens":2,"completion_tokens":1}})");
    }
  }
  EXPECT_EQ(upstream_.request_count(), c.status == 200 ? 2u : 0u);
  // In the refused cases nothing was recorded, and back() on an empty list would be undefined.
  if (upstream_.request_count() > 0) {
    // The credential goes remote, and the question whole.
    const RecordedRequest sent = upstream_.requests().back();
    ASSERT_NE(sent.header("authorization"), nullptr);
    auto req = read_chat_request(sent.body);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(req->model, "gpt-remote");
    EXPECT_EQ(req->messages.back().content.text_content(), text);
  }
  // Covers classification calls as well as answers: no call to the local model may carry the
  // client's credential.
  for (const auto& req : local_.requests()) EXPECT_EQ(req.header("authorization"), nullptr);
  EXPECT_EQ(stat("local_fallbacks", c.counter), 2u);
  // The string_view makes this compare characters; comparing the two const char* directly would
  // compare addresses.
  if (std::string_view(c.counter) == "unreachable") {
    std::size_t warned = 0;
    for (const auto& l : capture_.messages(log::Level::Warn, "kestrane")) {
      if (l.find("requests meant for it go to the remote API") != std::string::npos) ++warned;
    }
    // Two requests met the dead endpoint but one warning was logged, so the log is not filled with
    // a line for each request.
    EXPECT_EQ(warned, 1u);
  }
  expect_secret_never_logged();
}

// Three things vary: whether the local model is down or too small, which route the request takes,
// and whether it may leave. For example, PipelineRouteTooLarge has no fast or local-only intents,
// a running local model with context 1000 and a text of 15 + 4000 = 4015 characters; both requests
// get 200 from the upstream and no_fit reaches 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalFallback,
    ::testing::Values(
        FallbackCase{"FastRouteLocalDown", true, 8192, {"SHELL"}, {}, true, false, 200, "unreachable"},
        FallbackCase{"PipelineRouteLocalDown", true, 8192, {}, {}, true, false, 200, "unreachable"},
        FallbackCase{"LocalOnlyIntentLocalDown", true, 8192, {}, {"SHELL"}, true, false, 503, "refused"},
        FallbackCase{"FallbackSwitchedOff", true, 8192, {"SHELL"}, {}, false, false, 503, "refused"},
        FallbackCase{"PipelineRouteTooLarge", false, 1000, {}, {}, true, true, 200, "no_fit"},
        FallbackCase{"FastRouteTooLarge", false, 1000, {"SHELL"}, {}, true, true, 200, "no_fit"},
        FallbackCase{"LocalOnlyIntentTooLarge", false, 1000, {}, {"SHELL"}, true, true, 503, "refused"}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

TEST_F(ProxyTest, UnknownMembersReachTheLocalModelAndTheUpstreamWhenForwarded) {
  upstream_.set_handler([](const RecordedRequest& r) {
    // The streamed request needs events for an answer and the other one plain JSON, so a single
    // handler tells them apart by the body.
    if (r.body.find("\"stream\":true") != std::string::npos) return FakeReply::stream(sse_chunks(1, 1));
    return FakeReply::json(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})");
  });
  start_proxy([](Config& c) { c.server.forward_unknown_fields = true; });
  // The odd spaces inside response_format are deliberate: the expectations below repeat them,
  // which shows that unknown members are passed on as raw text and not rewritten. `more` goes in
  // before the closing brace, so it is either empty or starts with a comma.
  auto body = [](std::string_view text, std::string_view more) {
    std::string b = R"({"model":"gpt-remote","messages":[{"role":"user","content":)";
    append_json_string(b, text);
    b += R"(,"cache_control":{"type":"ephemeral"}}],"response_format":{ "type" : "json_object" })";
    b += more;
    return b + "}";
  };
  std::string long_text = "explain the architecture of this";
  for (int i = 0; i < 40; ++i) long_text += "\nline " + std::to_string(i);

  // Fast route to the local model, the pipeline's compressed forward, and a stream.
  EXPECT_EQ(post_chat(body("list the files here", "")).status, 200);
  EXPECT_EQ(post_chat(body(long_text, R"(,"seed":7)")).status, 200);
  EXPECT_EQ(post_chat(body("explain the architecture", R"(,"stream":true)")).status, 200);

  std::vector<std::string> local;
  // The two requests that go through the pipeline may leave classification calls here; what
  // remains is the fast-routed request.
  for (const auto& r : local_.requests()) {
    if (!is_classification_call(r)) local.push_back(r.body);
  }
  ASSERT_EQ(local.size(), 1u);
  // An exact comparison: the model name is the one thing replaced, cache_control stays inside its
  // message and response_format at the top level.
  EXPECT_EQ(local[0], R"({"model":")" + config_.llm.model +
                       R"(","messages":[{"role":"user","content":"list the files here","cache_control":{"type":"ephemeral"}}],)"
                       R"("response_format":{ "type" : "json_object" }})");
  std::vector<std::string> remote;
  for (const auto& r : upstream_.requests()) remote.push_back(r.body);
  // The posts run one after the other, so remote[0] is the long question and remote[1] the stream.
  ASSERT_EQ(remote.size(), 2u);
  EXPECT_NE(remote[0].find(R"(line 0)"), std::string::npos);
  // The leading quote closes the message text, which ties cache_control to that message. The
  // top-level unknown members keep the order in which the client sent them.
  EXPECT_NE(remote[0].find(R"(","cache_control":{"type":"ephemeral"}}],"response_format":{ "type" : "json_object" },"seed":7})"),
            std::string::npos)
      << remote[0];
  // The client sent no stream_options; the proxy adds it so that the upstream reports token usage
  // in the stream. The unknown member follows the proxy's own.
  EXPECT_NE(remote[1].find(R"("stream":true,"stream_options":{"include_usage":true},"response_format":{ "type" : "json_object" }})"),
            std::string::npos)
      << remote[1];
}

TEST_F(ProxyTest, RoutedForwardSendsCompressedConversationAndCopiesRequestId) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, R"({"usage":{"prompt_tokens":12.5,"completion_tokens":4}})")
        .with_header("x-request-id", "abc");
  });
  start_proxy([](Config& c) { c.text_compression.enabled = true; });
  std::string long_text = "explain the architecture of this";
  for (int i = 0; i < 40; ++i) long_text += "\nline " + std::to_string(i);
  std::string question = "and where does the trace below come from?";
  for (int i = 0; i < 30; ++i) question += "\n  at frame " + std::to_string(i);
  std::string file;
  for (int i = 1; i <= 80; ++i) file += "    int value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  std::string body = R"({"model":"gpt-remote","temperature":0.7,"messages":[{"role":"user","content":)";
  append_json_string(body, long_text);
  body += R"(},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
          R"("function":{"name":"read_file","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c1","content":)";
  append_json_string(body, file);
  body += R"(},{"role":"user","content":)";
  append_json_string(body, question);
  body += "}]}";
  CurlReply r = post_chat(body, {std::string("Authorization: ") + kSecret});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"usage":{"prompt_tokens":12.5,"completion_tokens":4}})");
  ASSERT_NE(r.header("x-kestrane-request-id"), nullptr);
  EXPECT_EQ(*r.header("x-kestrane-request-id"), "abc");
  ASSERT_EQ(upstream_.request_count(), 1u);
  RecordedRequest sent = upstream_.requests()[0];
  ASSERT_NE(sent.header("authorization"), nullptr);
  EXPECT_EQ(*sent.header("authorization"), kSecret);
  auto req = read_chat_request(sent.body);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->model, "gpt-remote");
  EXPECT_EQ(req->temperature, 0.7f);
  ASSERT_EQ(req->messages.size(), 4u);
  // User messages go on whole, earlier ones and the question alike; the tool
  // output is cut to its first 50 lines behind a note.
  EXPECT_EQ(req->messages[0].content.text_content(), long_text);
  EXPECT_EQ(req->messages[2].content.text_content(),
            file.substr(0, file.find("    int value_51 ")) +
                "[lines 51-80 of 80 omitted; read the file again with an offset to see them]\n");
  EXPECT_EQ(req->messages[3].content.text_content(), question);
  EXPECT_TRUE(wait_for_line(log::Level::Info, "Intent: "));
  EXPECT_EQ(stat("remote", "requests"), 1u);
  EXPECT_EQ(stat("remote", "input_tokens"), 0u);
  EXPECT_EQ(stat("remote", "output_tokens"), 4u);
  expect_secret_never_logged();
}

TEST_F(ProxyTest, PipelineWithLocalModelDownStillForwards) {
  // The upstream's text is not JSON either, so the test covers both relaying it unchanged and
  // recording no usage from it.
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::text(200, "not json"); });
  start_proxy([](Config& c) {
    c.llm.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
  });
  CurlReply r = post_chat(chat("gpt-remote", "explain the architecture"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "not json");
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  // The failed classification leaves a warning from the pipeline, but the request is still
  // forwarded.
  EXPECT_FALSE(capture_.messages(log::Level::Warn, "kestrane::pipeline").empty());
  EXPECT_EQ(upstream_.request_count(), 1u);
  // A body that is not JSON records nothing.
  EXPECT_EQ(stat("remote", "requests"), 0u);
  // The map has to be empty, not just hold zeros: without usage to read, no entry is made for the
  // model.
  EXPECT_EQ(stats().find(R"("per_model":{})") != std::string::npos, true);
}

TEST_F(ProxyTest, RefusedUpstreamOnNormalPathIsLoggedWithFlags) {
  start_proxy([](Config& c) {
    c.server.upstream_url = "http://127.0.0.1:" + std::to_string(unused_port());
  });
  CurlReply r = post_chat(chat("gpt-remote", "explain the architecture"),
                          {std::string("Authorization: ") + kSecret});
  EXPECT_EQ(r.status, 502);
  // The elapsed time changes from run to run, so the fixed start of the line is checked here and
  // its fixed end in the loop below.
  EXPECT_TRUE(wait_for_line(log::Level::Error, "Non-stream connect failed (model=gpt-remote elapsed="));
  bool found = false;
  for (const auto& l : lines(log::Level::Error)) {
    // The 24 is the length of the text "explain the architecture" (7 + 1 + 3 + 1 + 12), not of the
    // whole JSON body. Changing the question changes this number.
    if (l.find("body_bytes=~24 connect=true timeout=false): ") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
  expect_secret_never_logged();
}

}  // namespace
}  // namespace kestrane::testing
