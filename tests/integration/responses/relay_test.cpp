// The Responses front through the real listener: the remote relay (plain and
// streamed, HTTP/1.1 and HTTP/2), its errors, counters and the egress guard.
#include <gtest/gtest.h>

#include "integration/server/proxy_fixture.hpp"
#include "json/codec.hpp"

namespace kestrane::testing {
namespace {

// Odd spacing, members of every kind and an unknown one: all must arrive as sent.
constexpr std::string_view kBody =
    R"({"model": "gpt-remote",  "instructions":"be brief","input":[{"role":"user","content":[{"type":"input_text","text":"list files"}]},)"
    R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"gAAA"},{"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":[\"ls\"]}"},)"
    R"({"type":"function_call_output","call_id":"c1","output":"a.txt"}],"tools":[{"type":"function","name":"shell","parameters":{"type":"object"},"strict":false},{"type":"web_search"}],)"
    R"("reasoning":{"effort":"low"},"include":["reasoning.encrypted_content"],"store":false,"prompt_cache_key":"k1","previous_response_id":null,"x_unknown":1.50})";

constexpr std::string_view kPlainAnswer =
    R"({"id":"resp_1","object":"response","status":"completed","output":[],"usage":{"input_tokens":40,"input_tokens_details":{"cached_tokens":8},"output_tokens":6,"output_tokens_details":{"reasoning_tokens":2},"total_tokens":46}})";

std::string stream_body() {
  std::string body(kBody);
  body.insert(body.size() - 1, R"(,"stream":true)");
  return body;
}

std::vector<FakeChunk> responses_events(std::uint64_t input, std::uint64_t output) {
  return {
      {"event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":\"resp_1\",\"status\":\"in_progress\"}}\n\n"},
      {"event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":1,\"delta\":\"Hi\"}\n"},
      {"\nevent: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":2,\"response\":{\"id\":\"resp_1\",\"status\":\"completed\",\"usage\":{\"input_tokens\":" +
       std::to_string(input) + ",\"output_tokens\":" + std::to_string(output) + ",\"total_tokens\":1}}}\n\n"},
  };
}

std::string joined(const std::vector<FakeChunk>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c.data;
  return all;
}

class ResponsesRelayTest : public ProxyTest {
 protected:
  CurlReply post(std::string body, std::vector<std::string> headers = {},
                 CurlCall::Version version = CurlCall::Version::Http1, std::string_view query = "") {
    CurlCall call = json_post(url("/v1/responses") + std::string(query), std::move(body), std::move(headers));
    call.version = version;
    return perform(call);
  }
};

TEST_F(ResponsesRelayTest, PlainRequestGoesAsSentAndAnswerComesBackAsReceived) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, std::string(kPlainAnswer)).with_header("x-request-id", "req_9");
  });
  start_proxy([](Config& c) { c.routing.fast_local_intents.clear(); });
  CurlReply r = post(std::string(kBody),
                     {std::string("Authorization: ") + kSecret, "OpenAI-Beta: responses=v1",
                      "X-Client-Tag: t1", "Accept-Encoding: gzip"},
                     CurlCall::Version::Http1, "?api-version=2");
  ASSERT_EQ(r.curl_code, 0) << r.curl_error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPlainAnswer);
  ASSERT_NE(r.header("x-request-id"), nullptr);
  EXPECT_EQ(r.header("x-request-id")->size(), 16u);
  ASSERT_NE(r.header("x-kestrane-request-id"), nullptr);
  EXPECT_EQ(*r.header("x-kestrane-request-id"), "req_9");

  ASSERT_EQ(upstream_.request_count(), 1u);
  const RecordedRequest sent = upstream_.requests()[0];
  EXPECT_EQ(sent.target, "/v1/responses?api-version=2");
  EXPECT_EQ(sent.body, kBody);
  ASSERT_NE(sent.header("authorization"), nullptr);
  EXPECT_EQ(*sent.header("authorization"), kSecret);
  ASSERT_NE(sent.header("openai-beta"), nullptr);
  EXPECT_EQ(*sent.header("x-client-tag"), "t1");
  EXPECT_EQ(sent.header("accept-encoding"), nullptr);
  EXPECT_EQ(*sent.header("host"), "127.0.0.1:" + std::to_string(upstream_.port()));
  EXPECT_EQ(*sent.header("content-length"), std::to_string(kBody.size()));

  EXPECT_EQ(stat("remote", "requests"), 1u);
  EXPECT_EQ(stat("remote", "input_tokens"), 40u);
  EXPECT_EQ(stat("remote", "output_tokens"), 6u);
  EXPECT_EQ(model_stat("gpt-remote", "requests"), 1u);
  EXPECT_EQ(stat("", "requests_processed"), 1u);
  EXPECT_TRUE(wait_for_line(log::Level::Info, "Responses complete (model=gpt-remote status=200"));
  CurlCall metrics;
  metrics.method = "GET";
  metrics.url = url("/metrics");
  CurlReply m = perform(metrics);
  EXPECT_NE(m.body.find("kestrane_api_requests_total{api=\"responses\"} 1\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("kestrane_api_requests_total{api=\"chat\"} 0\n"), std::string::npos);
  expect_secret_never_logged();
}

class ResponsesStreamTest : public ResponsesRelayTest,
                            public ::testing::WithParamInterface<CurlCall::Version> {};

TEST_P(ResponsesStreamTest, EventsRelayedByteForByteAndUsageCounted) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::stream(responses_events(30, 7));
  });
  start_proxy([](Config& c) { c.routing.fast_local_intents.clear(); });
  CurlReply r = post(stream_body(), {std::string("Authorization: ") + kSecret}, GetParam());
  ASSERT_EQ(r.curl_code, 0) << r.curl_error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, joined(responses_events(30, 7)));
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "text/event-stream");
  EXPECT_EQ(upstream_.requests()[0].body, stream_body());
  EXPECT_TRUE(wait_for_line(log::Level::Info, "Responses stream complete (model=gpt-remote"));
  EXPECT_EQ(stat("remote", "stream_requests"), 1u);
  EXPECT_EQ(stat("remote", "stream_input_tokens"), 30u);
  EXPECT_EQ(stat("remote", "stream_output_tokens"), 7u);
  EXPECT_EQ(model_stat("gpt-remote", "stream_requests"), 1u);
  EXPECT_EQ(stat("remote", "stream_mid_errors"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, ResponsesStreamTest,
                         ::testing::Values(CurlCall::Version::Http1,
                                           CurlCall::Version::Http2PriorKnowledge));

TEST_F(ResponsesRelayTest, BrokenStreamEndsWithErrorEvent) {
  for (bool cut_mid_line : {false, true}) {
    SCOPED_TRACE(cut_mid_line);
    upstream_.set_handler([cut_mid_line](const RecordedRequest&) {
      std::vector<FakeChunk> events = responses_events(1, 1);
      if (cut_mid_line) events[2].data.resize(30);
      FakeReply reply = FakeReply::stream(events);
      // Mid line: the partial final event arrives, then the connection drops.
      reply.break_after_chunks(cut_mid_line ? 3 : 1);
      return reply;
    });
    if (!cut_mid_line) start_proxy([](Config& c) { c.routing.fast_local_intents.clear(); });
    CurlReply r = post(stream_body());
    EXPECT_EQ(r.status, 200);
    std::vector<FakeChunk> events = responses_events(1, 1);
    // Whole events reach the client; the unfinished one is never relayed.
    std::string sent_whole = events[0].data;
    if (cut_mid_line) sent_whole += events[1].data + "\n";  // the blank line that ends it came first
    EXPECT_EQ(r.body.substr(0, sent_whole.size()), sent_whole);
    std::string tail = r.body.substr(sent_whole.size());
    std::string seq = cut_mid_line ? "2" : "1";
    EXPECT_EQ(tail.rfind("event: error\ndata: {\"code\":\"stream_error\",", 0), 0u) << tail;
    EXPECT_NE(tail.find("\"sequence_number\":" + seq + ",\"type\":\"error\"}\n\n"), std::string::npos) << tail;
    EXPECT_EQ(r.body.find("\"type\":\"response.completed\""), std::string::npos);
  }
  EXPECT_EQ(stat("remote", "stream_mid_errors"), 2u);
}

TEST_F(ResponsesRelayTest, UpstreamRefusalsRelayedWithStatusAndRetryAfter) {
  const std::string refusal =
      R"({"error":{"message":"Rate limit reached","type":"requests","param":null,"code":"rate_limit_exceeded"}})";
  upstream_.set_handler([&](const RecordedRequest&) {
    return FakeReply::json(429, refusal).with_header("retry-after", "7");
  });
  start_proxy([](Config& c) { c.routing.fast_local_intents.clear(); });
  for (std::string body : {std::string(kBody), stream_body()}) {
    CurlReply r = post(body);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, refusal);
    ASSERT_NE(r.header("retry-after"), nullptr);
    EXPECT_EQ(*r.header("retry-after"), "7");
  }
}

TEST_F(ResponsesRelayTest, ProxyErrorsInResponsesShape) {
  start_proxy([&](Config& c) {
    c.routing.fast_local_intents.clear();
    c.server.upstream_url = "http://127.0.0.1:1/v1";
  });
  struct Row {
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string code;
  };
  for (const Row& row : std::vector<Row>{
           {std::string(kBody), {}, 502, "upstream_error"},
           {"{\"model\":", {}, 400, "invalid_json"},
           // Without a model the remote API judges the request: it goes on (here to a dead upstream).
           {R"({"input":"hi"})", {}, 502, "upstream_error"},
           {std::string(kBody), {"Content-Type:"}, 415, "unsupported_media_type"},
       }) {
    CurlCall call = json_post(url("/v1/responses"), row.body);
    if (!row.headers.empty()) call.headers = row.headers;
    CurlReply r = perform(call);
    EXPECT_EQ(r.status, row.status) << row.body;
    auto v = read_json_value(r.body);
    ASSERT_TRUE(v.ok()) << r.body;
    const JsonValue* error = v->find("error");
    ASSERT_NE(error, nullptr) << r.body;
    EXPECT_EQ(*error->find("code")->as_string(), row.code);
    EXPECT_NE(error->find("type")->as_string(), nullptr);
    EXPECT_FALSE(error->find("message")->as_string()->empty());
  }
}

// A made-up token of the checksummed format (the format's published example).
constexpr std::string_view kPlanted = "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";

TEST_F(ResponsesRelayTest, GuardRedactsEveryResponsesTextAndBlocksInResponsesShape) {
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::json(200, std::string(kPlainAnswer)); });
  std::string action = "redact";
  start_proxy([&](Config& c) {
    c.routing.fast_local_intents.clear();
    c.egress_guard.enabled = true;
    c.egress_guard.action = "redact";
  });
  std::string secret(kPlanted);
  std::string body = R"({"model":"gpt-remote","instructions":"token )" + secret +
                     R"(","input":[{"type":"function_call","call_id":"c","name":"sh","arguments":"{\"t\":\")" + secret +
                     R"(\"}"},{"type":"function_call_output","call_id":"c","output":")" + secret + R"("}]})";
  CurlReply r = post(body, {std::string("Authorization: ") + kSecret});
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(upstream_.request_count(), 1u);
  const std::string sent = upstream_.requests()[0].body;
  EXPECT_EQ(sent.find(secret), std::string::npos) << sent;
  EXPECT_NE(sent.find("[REDACTED:"), std::string::npos) << sent;
  ASSERT_TRUE(read_json_value(sent).ok()) << sent;
  // Replaced in place: the body as sent, member order and escapes included,
  // with the one secret's one placeholder wherever it stood.
  std::string expected = body;
  for (std::size_t at; (at = expected.find(secret)) != std::string::npos;) {
    expected.replace(at, secret.size(), "[REDACTED:github-token#1]");
  }
  EXPECT_EQ(sent, expected);
  // A request without a secret still goes byte for byte.
  post(std::string(kBody));
  EXPECT_EQ(upstream_.requests()[1].body, kBody);
  expect_secret_never_logged();
  for (const auto& l : capture_.messages(log::Level::Warn, "kestrane::guard")) {
    EXPECT_EQ(l.find(secret), std::string::npos);
  }
}

TEST_F(ResponsesRelayTest, GuardBlockAnswers403InResponsesShape) {
  start_proxy([&](Config& c) {
    c.routing.fast_local_intents.clear();
    c.egress_guard.enabled = true;
    c.egress_guard.action = "block";
  });
  CurlReply r = post(R"({"model":"gpt-remote","input":"my token )" + std::string(kPlanted) + R"("})");
  EXPECT_EQ(r.status, 403);
  auto v = read_json_value(r.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v->find("error")->find("type")->as_string(), "permission_error");
  EXPECT_EQ(r.body.find(kPlanted), std::string::npos);
  EXPECT_EQ(upstream_.request_count(), 0u);
}

}  // namespace
}  // namespace kestrane::testing
