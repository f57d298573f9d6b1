// Streaming completions through the real listener: relay, usage, errors, probe, disconnects.
#include <gtest/gtest.h>

#include "integration/server/proxy_fixture.hpp"
#include "json/codec.hpp"

namespace kestrane::testing {
namespace {

// Builds a streaming request with one user message. `extra` is pasted in unescaped after
// "stream":true, so it must be empty or start with a comma: `,"stream_options":{}` makes the body
// end in "stream":true,"stream_options":{}}.
std::string stream_chat(std::string_view model, std::string_view user_text,
                        std::string_view extra = "") {
  std::string body = R"({"model":)";
  append_json_string(body, model);
  body += R"(,"messages":[{"role":"user","content":)";
  append_json_string(body, user_text);
  body += R"(}],"stream":true)";
  body += extra;
  body += "}";
  return body;
}

// The full upstream body, delays ignored: what a client receives when nothing is filtered out, and
// the length the completion line reports.
std::string joined(const std::vector<FakeChunk>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c.data;
  return all;
}

// sse_chunks() as the client sees it when the proxy asked for usage itself:
// without the usage-only event.
const std::string kWithoutUsageEvent =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
    "data: [DONE]\n\n";

// The error event a chat stream cut by the upstream ends with.
const std::string kCutOffEvent =
    "data: {\"error\":{\"message\":\"The stream was cut off: error decoding response body\","
    "\"type\":\"upstream_error\",\"code\":\"stream_broken\",\"param\":null}}\n\n";

// Picks out three headers in the order received and compares them as a list, so a missing,
// repeated or reordered one fails. Other headers are ignored.
void expect_sse_headers(const CurlReply& r) {
  std::vector<std::pair<std::string, std::string>> own;
  for (const auto& h : r.headers) {
    if (h.first == "content-type" || h.first == "cache-control" || h.first == "x-accel-buffering") {
      own.push_back(h);
    }
  }
  EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{
                     {"content-type", "text/event-stream"},
                     {"cache-control", "no-cache"},
                     {"x-accel-buffering", "no"}}));
}

// The request has no stream_options, so the proxy asks the upstream for usage on its own account,
// counts the usage event and keeps it from the client. The other events pass through unchanged.
TEST_F(ProxyTest, RemoteStreamIsRelayedByteForByteAndUsageCounted) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::stream(sse_chunks(12, 34)).with_header("x-request-id", "nope");
  });
  start_proxy();
  CurlReply r = post_chat(stream_chat("gpt-remote", "explain the architecture"),
                          {std::string("Authorization: ") + kSecret, "x-kestrane-bypass: true"});
  EXPECT_EQ(r.curl_code, 0) << r.curl_error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kWithoutUsageEvent);
  expect_sse_headers(r);
  // The reply's id is the proxy's; the upstream's comes under the proxy's name for it.
  ASSERT_NE(r.header("x-request-id"), nullptr);
  EXPECT_EQ(r.header("x-request-id")->size(), 16u);
  ASSERT_NE(r.header("x-kestrane-request-id"), nullptr);
  EXPECT_EQ(*r.header("x-kestrane-request-id"), "nope");

  ASSERT_EQ(upstream_.request_count(), 1u);
  RecordedRequest sent = upstream_.requests()[0];
  ASSERT_NE(sent.header("authorization"), nullptr);
  // kSecret is the whole header value, so the upstream must get exactly what the client sent.
  EXPECT_EQ(*sent.header("authorization"), kSecret);
  auto req = read_chat_request(sent.body);
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(req->stream_options.has_value());
  EXPECT_EQ(req->stream_options->include_usage, true);
  EXPECT_EQ(req->stream, true);

  // The client can have the whole body before the proxy has logged the end of the stream, so wait
  // for the line before looking at the counters.
  EXPECT_TRUE(wait_for_line(log::Level::Info, "Stream complete (model=gpt-remote elapsed="));
  bool bytes_logged = false;
  for (const auto& l : lines(log::Level::Info)) {
    // The byte count is the upstream's and includes the usage event the client did not get. The
    // closing parenthesis is part of the match so that a longer number with the same first digits
    // does not pass.
    if (l.rfind("Stream complete", 0) == 0 &&
        l.find("bytes=" + std::to_string(joined(sse_chunks(12, 34)).size()) + ")") != std::string::npos) {
      bytes_logged = true;
    }
  }
  EXPECT_TRUE(bytes_logged);
  EXPECT_EQ(stat("remote", "stream_requests"), 1u);
  EXPECT_EQ(stat("remote", "stream_input_tokens"), 12u);
  EXPECT_EQ(stat("remote", "stream_output_tokens"), 34u);
  EXPECT_EQ(model_stat("gpt-remote", "stream_requests"), 1u);
  // Streams have their own counter and leave `requests` alone, while total_tokens still includes
  // them: 12 + 34 = 46.
  EXPECT_EQ(model_stat("gpt-remote", "requests"), 0u);
  EXPECT_EQ(model_stat("gpt-remote", "total_tokens"), 46u);
  // The bypass header shows in the request's log line below, but this stream does not raise
  // bypass_requests.
  EXPECT_EQ(stat("remote", "bypass_requests"), 0u);
  EXPECT_TRUE(capture_.contains(
      log::Level::Info, "kestrane::server",
      "Chat completion request: model=gpt-remote, messages=1, stream=true, bypass=true"));
  expect_secret_never_logged();
}

// "run the build" is classed as SHELL, which the configuration lists as a fast local intent. The
// client's explicit include_usage choice must survive the change of destination.
TEST_F(ProxyTest, FastRoutedStreamGoesLocalWithoutCredential) {
  local_.set_handler([](const RecordedRequest&) { return FakeReply::stream(sse_chunks(3, 4)); });
  start_proxy([](Config& c) { c.routing.fast_local_intents = {"shell"}; });
  CurlReply r = post_chat(stream_chat("gpt-remote", "run the build",
                                      R"(,"stream_options":{"include_usage":false})"),
                          {std::string("Authorization: ") + kSecret});
  EXPECT_EQ(r.status, 200);
  // The client set include_usage itself, so nothing is filtered: the usage event this server sends
  // anyway is passed on.
  EXPECT_EQ(r.body, joined(sse_chunks(3, 4)));
  ASSERT_EQ(local_.request_count(), 1u);
  RecordedRequest sent = local_.requests()[0];
  // The client's credential is meant for the upstream and must not reach the local server.
  EXPECT_EQ(sent.header("authorization"), nullptr);
  auto req = read_chat_request(sent.body);
  ASSERT_TRUE(req.ok());
  // The client asked for gpt-remote; the proxy replaces the name with the local model's, and the
  // log line and counters below use that name too.
  EXPECT_EQ(req->model, config_.llm.model);
  ASSERT_TRUE(req->stream_options.has_value());
  EXPECT_EQ(req->stream_options->include_usage, false);
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_TRUE(wait_for_line(log::Level::Info,
                            "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/1; reason: "));
  EXPECT_TRUE(wait_for_line(log::Level::Info,
                            "Stream complete (model=" + config_.llm.model + " elapsed="));
  EXPECT_EQ(stat("llm", "stream_requests"), 1u);
  EXPECT_EQ(stat("llm", "stream_input_tokens"), 3u);
  // 3 input and 4 output tokens, taken from the usage event although the client had declined it.
  EXPECT_EQ(stat("llm", "total_tokens"), 7u);
  EXPECT_EQ(stat("remote", "stream_requests"), 0u);
  EXPECT_EQ(model_stat(config_.llm.model, "stream_requests"), 1u);
  expect_secret_never_logged();
}

TEST_F(ProxyTest, StreamOverBudgetFallsBackToRemote) {
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::stream(sse_chunks(1, 1)); });
  start_proxy([](Config& c) { c.llm.max_context = 50; });
  // The text still classes as SHELL, but this single message of 503 characters does not fit a
  // context of 50 tokens. With no shorter part of the conversation to send, the request goes to
  // the remote.
  CurlReply r = post_chat(stream_chat("gpt-remote", "ls " + std::string(500, 'x')));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(wait_for_line(log::Level::Info,
                            "Fast routing: intent=SHELL conf=0.80 — all 1 messages exceed "
                            "local budget, falling back to remote; reason: "));
  EXPECT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(local_.request_count(), 0u);
}

TEST_F(ProxyTest, UsageEventIsRelayedOnlyWhenTheClientAskedForIt) {
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::stream(sse_chunks(4, 5)); });
  start_proxy();
  // One client asks for usage; the other sends stream_options but leaves include_usage out, which
  // must count as not asking.
  const char* options[] = {R"(,"stream_options":{"include_usage":true})", R"(,"stream_options":{})"};
  for (std::size_t i = 0; i < 2; ++i) {
    CurlReply r = post_chat(stream_chat("gpt-remote", "explain the architecture", options[i]));
    EXPECT_EQ(r.status, 200);
    // The upstream sends the same stream both times, so any difference in the body is the proxy's
    // filtering.
    EXPECT_EQ(r.body, i == 0 ? joined(sse_chunks(4, 5)) : kWithoutUsageEvent) << options[i];
    ASSERT_EQ(upstream_.request_count(), i + 1);
    auto req = read_chat_request(upstream_.requests()[i].body);
    ASSERT_TRUE(req.ok());
    // Without include_usage the client did not say: the proxy asks.
    EXPECT_EQ(req->stream_options->include_usage, true) << options[i];
  }
  // Counted either way.
  for (int i = 0; i < 100 && stat("remote", "stream_input_tokens") < 8u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(stat("remote", "stream_input_tokens"), 8u);
  EXPECT_EQ(stat("remote", "stream_output_tokens"), 10u);
}

TEST_F(ProxyTest, UpstreamErrorStatusIsRelayedWithItsStatusOverBothProtocols) {
  upstream_.set_handler([](const RecordedRequest& req) {
    // The prompt text chooses the error, so one handler serves both cases in each round of the
    // loop.
    if (req.body.find("unauthorized") != std::string::npos) {
      FakeReply r = FakeReply::json(401, R"({"error":{"code":"invalid_api_key"}})");
      r.headers.clear();  // no content type: JSON is assumed
      return r;
    }
    return FakeReply::json(429, R"({"error":{"message":"slow down"}})")
        .with_header("retry-after", "7")
        .with_header("x-ratelimit-remaining-requests", "0");
  });
  start_proxy();
  // Error replies must look the same over HTTP/1.1 and HTTP/2, so both requests are repeated for
  // each version.
  for (const auto version : {CurlCall::Version::Http1, CurlCall::Version::Http2PriorKnowledge}) {
    CurlCall limited = json_post(url("/v1/chat/completions"), stream_chat("gpt-remote", "explain the architecture"));
    limited.version = version;
    CurlReply r = perform(limited);
    EXPECT_EQ(r.curl_code, 0) << r.curl_error;
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error":{"message":"slow down"}})");
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    ASSERT_NE(r.header("retry-after"), nullptr);
    EXPECT_EQ(*r.header("retry-after"), "7");
    ASSERT_NE(r.header("x-ratelimit-remaining-requests"), nullptr);
    EXPECT_EQ(*r.header("x-ratelimit-remaining-requests"), "0");
    // An upstream error is an ordinary JSON reply, so the event stream's headers must be absent.
    EXPECT_EQ(r.header("cache-control"), nullptr);

    CurlCall refused = json_post(url("/v1/chat/completions"), stream_chat("gpt-remote", "explain unauthorized"));
    refused.version = version;
    r = perform(refused);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":{"code":"invalid_api_key"}})");
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    // The 401 came without this header, so the proxy must not add one.
    EXPECT_EQ(r.header("retry-after"), nullptr);
  }
  EXPECT_TRUE(capture_.contains(
      log::Level::Error, "kestrane::server",
      "Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-remote local=false)"));
  EXPECT_TRUE(capture_.contains(
      log::Level::Error, "kestrane::server",
      "Stream upstream returned non-2xx: 401 Unauthorized (model=gpt-remote local=false)"));
  // Counted as streams when they started; never logged as completed ones.
  EXPECT_EQ(stat("remote", "stream_requests"), 4u);
  // Gives a wrongly logged completion line time to appear; without the pause the check could pass
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(capture_.contains(log::Level::Info, "kestrane::server", "Stream complete"));
}

TEST_F(ProxyTest, MidStreamBreakEndsTheClientResponseAndCountsOnce) {
  upstream_.set_handler([](const RecordedRequest&) {
    // The connection breaks after the first event, when status 200 has already gone to the client.
    // The failure can then only be shown inside the stream and by an unclean end.
    return FakeReply::stream(sse_chunks(5, 6)).break_after_chunks(1);
  });
  start_proxy();
  CurlReply r = post_chat(stream_chat("gpt-remote", "explain the architecture"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.curl_code, 0);  // the response did not end cleanly
  // Whole events, then the error event that says why.
  EXPECT_EQ(r.body, sse_chunks(5, 6)[0].data + kCutOffEvent);
  EXPECT_TRUE(wait_for_line(log::Level::Error, "Stream mid-response disconnect (model=gpt-remote"));
  // wait_for_line proves only that there is at least one such line; the count rules out the same
  // break being logged twice.
  std::size_t count = 0;
  for (const auto& l : lines(log::Level::Error)) {
    if (l.rfind("Stream mid-response disconnect", 0) == 0) ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(stat("remote", "stream_mid_errors"), 1u);
  EXPECT_FALSE(capture_.contains(log::Level::Info, "kestrane::server", "Stream complete"));
}

TEST_F(ProxyTest, RefusedUpstreamStreamIs502AndStartsTheProbe) {
  // Nothing listens on this port, so the connection is refused at once instead of timing out.
  const std::string host = "127.0.0.1:" + std::to_string(unused_port());
  start_proxy([&](Config& c) { c.server.upstream_url = "http://" + host + "/v1"; });
  CurlReply r = post_chat(stream_chat("gpt-remote", "explain the architecture"),
                          {std::string("Authorization: ") + kSecret});
  EXPECT_EQ(r.status, 502);
  // Position 0 means the body starts with this text; the system's own error wording after it is
  // left unchecked.
  EXPECT_EQ(r.body.find(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"),
            0u)
      << r.body;
  EXPECT_TRUE(wait_for_line(log::Level::Error, "Stream connect failed (model=gpt-remote elapsed="));
  bool flags = false;
  for (const auto& l : lines(log::Level::Error)) {
    // body_bytes is an estimate from the message text, not the size of the JSON sent: "explain the
    // architecture" is 24 characters. The flags must name a connect failure and nothing else.
    if (l.rfind("Stream connect failed", 0) == 0 &&
        l.find("body_bytes=~24 connect=true timeout=false body=false decode=false): ") !=
            std::string::npos &&
        l.find(" | debug: ") != std::string::npos) {
      flags = true;
    }
  }
  EXPECT_TRUE(flags);
  // The probe tries the upstream's own port (refused here), not port 443 after it.
  EXPECT_TRUE(wait_for_line(log::Level::Error, "TCP probe " + host + " → unreachable: "));
  // The stream counts as a request even though no connection was made.
  EXPECT_EQ(stat("remote", "stream_requests"), 1u);
  expect_secret_never_logged();
}

TEST_F(ProxyTest, LocalStreamThatMustStayLocalIs503WithoutProbe) {
  start_proxy([](Config& c) {
    c.llm.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
  });
  // The client names the local model itself, so the upstream is no substitute: the request is
  // refused with 503, and counted as refused, instead of being sent elsewhere.
  CurlReply r = post_chat(stream_chat(config_.llm.model, "hello"));
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("LOCAL_MODEL_UNAVAILABLE"), std::string::npos) << r.body;
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(stat("local_fallbacks", "refused"), 1u);
  // Leaves time for a probe to log its result, so that finding no such line means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& l : lines(log::Level::Error)) EXPECT_EQ(l.rfind("TCP probe", 0), std::string::npos);
}

// A streamed request that the fast route sends to an unreachable local model
// is streamed from the upstream instead, with the client's credential.
TEST_F(ProxyTest, FastLocalStreamFallsBackToTheUpstream) {
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::stream(sse_chunks(5, 2)); });
  start_proxy([](Config& c) {
    c.llm.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1/chat/completions";
  });
  // "list the files" takes the fast route although the client named gpt-remote, so the upstream
  // can still serve it once the local connection fails.
  CurlReply r = post_chat(stream_chat("gpt-remote", "list the files"), {std::string("Authorization: ") + kSecret});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data: "), std::string::npos);
  ASSERT_EQ(upstream_.request_count(), 1u);
  ASSERT_NE(upstream_.requests()[0].header("authorization"), nullptr);
  EXPECT_EQ(stat("local_fallbacks", "unreachable"), 1u);
  // The completion line carries the client's model name, not the local one, because the upstream
  // served the stream. Waiting for it also lets the counters below settle.
  EXPECT_TRUE(wait_for_line(log::Level::Info, "Stream complete (model=gpt-remote"));
  EXPECT_EQ(stat("remote", "stream_requests"), 1u);
  // The failed local attempt is not counted as a local stream; it shows only under
  // local_fallbacks.
  EXPECT_EQ(stat("llm", "stream_requests"), 0u);
  expect_secret_never_logged();
}

TEST_F(ProxyTest, ClientGoingAwayMidStreamClosesTheUpstreamTransfer) {
  upstream_.set_handler([](const RecordedRequest&) {
    std::vector<FakeChunk> chunks;
    chunks.push_back({"data: {\"choices\":[]}\n\n", std::chrono::milliseconds(0)});
    // 50 events 100 ms apart keep the upstream sending for about 5 seconds, so the client leaves
    // while the transfer is still running.
    for (int i = 0; i < 50; ++i) {
      chunks.push_back({"data: {\"choices\":[]}\n\n", std::chrono::milliseconds(100)});
    }
    return FakeReply::stream(std::move(chunks));
  });
  start_proxy();
  CurlCall c = json_post(url("/v1/chat/completions"), stream_chat("gpt-remote", "explain the architecture"));
  // The client drops the connection once the first bytes arrive.
  c.abort_after_bytes = 1;
  CurlReply r = perform(c);
  EXPECT_NE(r.curl_code, 0);
  // The upstream must see its own connection close, which shows that the proxy stops the transfer
  // instead of reading it to the end for nobody.
  EXPECT_TRUE(upstream_.wait_for_client_disconnects(1, std::chrono::seconds(5)));
  // A client that leaves is not an upstream failure, so it raises no mid-stream error, and the
  // stream is not logged as complete either.
  EXPECT_EQ(stat("remote", "stream_mid_errors"), 0u);
  EXPECT_FALSE(capture_.contains(log::Level::Info, "kestrane::server", "Stream complete"));
}

TEST_F(ProxyTest, StreamOverHttp2IsRelayed) {
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::stream(sse_chunks(2, 2)); });
  start_proxy();
  CurlCall c = json_post(url("/v1/chat/completions"), stream_chat("gpt-remote", "explain the architecture"));
  // Speaks HTTP/2 from the first byte, without an upgrade from HTTP/1.1.
  c.version = CurlCall::Version::Http2PriorKnowledge;
  CurlReply r = perform(c);
  EXPECT_EQ(r.curl_code, 0) << r.curl_error;
  // libcurl's value for HTTP/2, so an answer over HTTP/1.1 would fail here.
  EXPECT_EQ(r.http_version, 3L);
  EXPECT_EQ(r.body, kWithoutUsageEvent);
  EXPECT_TRUE(wait_for_line(log::Level::Info, "Stream complete (model=gpt-remote"));
  EXPECT_EQ(stat("remote", "stream_input_tokens"), 2u);
}

}  // namespace
}  // namespace kestrane::testing

namespace kestrane::testing {
namespace {

TEST_F(ProxyTest, TotalTimeOutBreaksAStalledStreamAsTimeout) {
  upstream_.set_handler([](const RecordedRequest&) {
    // The first event goes out at once, which fixes the status at 200; the next comes after 4
    // seconds, well past the limit of 1 second set below.
    return FakeReply::stream({{"data: {\"choices\":[]}\n\n", std::chrono::milliseconds(0)},
                              {"data: [DONE]\n\n", std::chrono::milliseconds(4000)}});
  });
  start_proxy([](Config& c) { c.server.upstream_timeout_secs = 1; });
  CurlReply r = post_chat(stream_chat("gpt-remote", "explain the architecture"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.curl_code, 0);
  // The first event is 22 bytes: 20 characters and two line feeds. The error event must start
  // right after it, and its first 33 characters are enough to recognise it.
  EXPECT_EQ(r.body.substr(0, 22), "data: {\"choices\":[]}\n\n");
  EXPECT_EQ(r.body.substr(22, 33), R"(data: {"error":{"message":"The st)");
  ASSERT_TRUE(wait_for_line(log::Level::Error, "Stream mid-response disconnect (model=gpt-remote"));
  bool timeout_flag = false;
  for (const auto& l : lines(log::Level::Error)) {
    // bytes=22 covers only what the upstream sent, not the error event the proxy added. The flags
    // must say timeout, to tell a stall from a broken connection.
    if (l.find("bytes=22 connect=false timeout=true): ") != std::string::npos) timeout_flag = true;
  }
  EXPECT_TRUE(timeout_flag);
  EXPECT_EQ(stat("remote", "stream_mid_errors"), 1u);
}

TEST_F(ProxyTest, SilentUpstreamOnNormalPathIsATimeout) {
  // The upstream accepts the request but sends no reply. No status has reached the client yet, so
  // the time-out can become a proper 502, unlike in the stalled stream above.
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::hang(); });
  start_proxy([](Config& c) { c.server.upstream_timeout_secs = 1; });
  CurlReply r = post_chat(R"({"model":"gpt-remote","messages":[{"role":"user","content":"explain the architecture"}]})");
  EXPECT_EQ(r.status, 502);
  // "elapsed=1." matches any time from 1 second to just under 2, so the limit of 1 second must
  // have ended the wait.
  ASSERT_TRUE(wait_for_line(log::Level::Error, "Non-stream connect failed (model=gpt-remote elapsed=1."));
  bool timeout_flag = false;
  for (const auto& l : lines(log::Level::Error)) {
    if (l.find("connect=false timeout=true): ") != std::string::npos) timeout_flag = true;
  }
  EXPECT_TRUE(timeout_flag);
  // A failed request outside streaming is not counted, whereas a stream counts even when its
  // connection fails.
  EXPECT_EQ(stat("remote", "requests"), 0u);
}

}  // namespace
}  // namespace kestrane::testing
