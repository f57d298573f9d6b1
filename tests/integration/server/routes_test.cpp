// Routes, CORS, HTTP/2, and the chat entry's rejections through the real listener.
#include <gtest/gtest.h>

#include "integration/server/proxy_fixture.hpp"

namespace kestrane::testing {
namespace {

// Each test starts the proxy with a lambda that adjusts its Config, sends requests through
// perform() and compares status, headers and body with exact text or a fixed prefix, so the order
// of JSON keys matters. The host, CORS and rejection tests run a table of cases against one
// running proxy. Several tests end by reading the processed counter and the request counts of the
// two fakes, upstream_ and local_, which must still be zero when the listener answered by itself.
const std::string kHealth = R"({"service":"kestrane","status":"healthy","version":"0.1.0"})";
// Compared as one string, so the order of the names and the comma and space between them are part
// of the expectation.
const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

// Sets only the method and the URL; a test that needs headers, a body or another HTTP version sets
// them on the returned value before perform().
CurlCall call(std::string method, std::string url) {
  CurlCall c;
  c.method = std::move(method);
  c.url = std::move(url);
  return c;
}

// No Origin header is sent here, yet the allow-origin header is expected: with "*" the answer does
// not depend on who asks.
TEST_F(ProxyTest, HealthAnswersEveryMethodWithCorsHeaders) {
  start_proxy([](Config& c) { c.server.cors_allowed_origins = {"*"}; });
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    CurlReply r = perform(call(method, url("/health")));
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, kHealth) << method;
    // header() gives a null pointer for a missing header, so ASSERT ends the test before the next
    // line dereferences it.
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    ASSERT_NE(r.header("access-control-allow-origin"), nullptr) << method;
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
    ASSERT_NE(r.header("vary"), nullptr);
    EXPECT_EQ(*r.header("vary"), kVary);
  }
}

TEST_F(ProxyTest, ModelsReflectTheLocalModel) {
  // The quotes in the name show that the configured text is escaped on its way into the JSON;
  // unescaped, they would end the id string early.
  start_proxy([](Config& c) { c.llm.model = "my \"local\" model"; });
  CurlReply r = perform(call("GET", url("/v1/models")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":[{"created":1700000000,"id":"my \"local\" model","object":"model","owned_by":"kestrane"}],"object":"list"})");
}

TEST_F(ProxyTest, UnknownPathsAre404WithCorsAndPreflightIsAnsweredByCors) {
  start_proxy([](Config& c) { c.server.cors_allowed_origins = {"*"}; });
  // "/health/" and "/statsx" each extend a served path, so a route matched by prefix or without
  // regard to a trailing slash would fail here.
  for (const char* path : {"/health/", "/v1/models/x", "/", "/statsx"}) {
    CurlReply r = perform(call("GET", url(std::string(path) + "?q=1")));
    EXPECT_EQ(r.status, 404) << path;
    // The error shape, naming the path (without its query) and the served ones.
    const std::string prefix = std::string(R"({"error":{"code":"NOT_FOUND","message":"Not found: no route for )") +
                               path + "; the paths served are /v1/chat/completions, ";
    // rfind with position 0 can match only at the start, so it returns 0 when the body begins with
    // the prefix and npos otherwise.
    EXPECT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    // The comma belongs to the search: "/v1/messages," cannot be satisfied by the longer
    // "/v1/messages/count_tokens," in the same list.
    for (const char* served : {"/v1/models,", "/health,", "/stats,", "/ready,", "/metrics,", "/dashboard,",
                               "/v1/messages,", "/v1/messages/count_tokens,", "/v1/responses,", "/requests"}) {
      EXPECT_NE(r.body.find(served), std::string::npos) << r.body;
    }
    EXPECT_TRUE(r.body.ends_with("\"}}")) << r.body;
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    ASSERT_NE(r.header("access-control-allow-origin"), nullptr) << path;
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
  }
  // "/nowhere" gets the same 200 as the chat path, so the preflight answer must not depend on
  // whether a route exists.
  for (const char* path : {"/v1/chat/completions", "/nowhere"}) {
    CurlCall pre = call("OPTIONS", url(path));
    pre.headers = {"Origin: http://example.test", "Access-Control-Request-Method: POST"};
    CurlReply r = perform(pre);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    ASSERT_NE(r.header("access-control-allow-methods"), nullptr) << path;
    EXPECT_EQ(*r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    ASSERT_NE(r.header("access-control-allow-headers"), nullptr);
    EXPECT_EQ(*r.header("access-control-allow-headers"),
              "content-type, authorization, x-api-key, anthropic-version, anthropic-beta, "
              "openai-organization, openai-project, x-request-id, x-kestrane-bypass");
    ASSERT_NE(r.header("vary"), nullptr);
    EXPECT_EQ(*r.header("vary"), kVary);
  }
  // Neither the 404 answers nor the preflights count as processed requests, and none of them
  // reaches a fake.
  EXPECT_EQ(stat("", "requests_processed"), 0u);
  EXPECT_EQ(upstream_.request_count() + local_.request_count(), 0u);
}

TEST_F(ProxyTest, Http2PriorKnowledgeAndUpgradeServeTheRoutes) {
  start_proxy();
  // With prior knowledge the client speaks HTTP/2 from the first byte; with the upgrade it starts
  // in HTTP/1.1 and switches.
  for (auto version : {CurlCall::Version::Http2PriorKnowledge, CurlCall::Version::Http2Upgrade}) {
    CurlCall c = call("GET", url("/health"));
    c.version = version;
    CurlReply r = perform(c);
    // A transport failure leaves no meaningful status, so curl's own result is checked first and
    // its error text printed.
    EXPECT_EQ(r.curl_code, 0) << r.curl_error;
    EXPECT_EQ(r.http_version, 3L /* CURL_HTTP_VERSION_2_0 */);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHealth);
  }
  // A lone brace is incomplete JSON, which shows that a POST body sent over HTTP/2 reaches the
  // parser. The parser's own words after the prefix are left open.
  CurlCall chat = json_post(url("/v1/chat/completions"), "{");
  chat.version = CurlCall::Version::Http2PriorKnowledge;
  CurlReply r = perform(chat);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind(R"({"error":{"code":"JSON_ERROR","message":"Failed to parse the request body as JSON: )", 0),
            0u)
      << r.body;
}

TEST_F(ProxyTest, EntryRejectionsAreNotCounted) {
  constexpr std::uint64_t kLimit = 64 * 1024;
  start_proxy([](Config& c) { c.server.max_body_bytes = kLimit; });
  const std::string valid = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  // One byte over the limit: 65536 + 1 = 65537 spaces.
  const std::string big(kLimit + 1, ' ');
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string prefix;
  };
  // The rows also fix the order of the checks: the oversized body sent as text/plain gets 415, not
  // 413, so the content type is judged before the size. Malformed JSON is 400, while well-formed
  // JSON of the wrong shape is 422. In the first row, a name with nothing after the colon is
  // libcurl's way to leave out a header it would otherwise add. The last row shows that a "+json"
  // type with a charset parameter is accepted as JSON.
  const Case cases[] = {
      {{"Content-Type:"}, valid, 415, "Expected request with `Content-Type: application/json`"},
      {{"Content-Type: text/plain"}, big, 415,
       "Expected request with `Content-Type: application/json`"},
      {{"Content-Type: application/json"}, big, 413,
       "Failed to buffer the request body: length limit exceeded (server.max-body-bytes)"},
      {{"Content-Type: application/json"}, R"({"model":)", 400,
       "Failed to parse the request body as JSON: "},
      {{"Content-Type: application/json"},
       R"({"model":"m","messages":[{"role":"bot","content":"x"}]})", 422,
       "Failed to deserialize the JSON body into the target type: messages[0].role: "},
      {{"Content-Type: application/vnd.api+json; charset=utf-8"}, R"({"messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `model`"},
  };
  for (const Case& c : cases) {
    CurlCall post;
    post.url = url("/v1/chat/completions");
    post.headers = c.headers;
    post.body = c.body;
    CurlReply r = perform(post);
    EXPECT_EQ(r.status, c.status) << c.prefix;
    // The API's error shape, which SDKs read as error.message.
    EXPECT_EQ(r.body.rfind(R"({"error":{"code":")", 0), 0u) << r.body;
    // Joining the key to the prefix requires the message to begin with that text, not merely to
    // contain it.
    EXPECT_NE(r.body.find(R"(","message":")" + c.prefix), std::string::npos) << r.body;
    const std::string end = R"(","param":null,"type":"invalid_request_error"}})";
    // The min keeps the start position from wrapping below zero: for a body shorter than the
    // ending it becomes 0, so the whole body is compared and the check fails instead of substr
    // throwing.
    EXPECT_EQ(r.body.substr(r.body.size() - std::min(r.body.size(), end.size())), end) << r.body;
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
  }
  EXPECT_EQ(stat("", "requests_processed"), 0u);
  // The emptiness test comes first because front() on an empty vector is undefined.
  EXPECT_TRUE(lines(log::Level::Info).empty() ||
              lines(log::Level::Info).front().rfind("Starting KESTRANE", 0) == 0);
  EXPECT_EQ(upstream_.request_count() + local_.request_count(), 0u);
}

TEST_F(ProxyTest, FreshStatsDocument) {
  start_proxy([](Config& c) { c.egress_guard.enabled = false; });
  CurlReply r = perform(call("GET", url("/stats")));
  EXPECT_EQ(r.status, 200);
  // Only the beginning of the document is pinned, up to the first llm counter; the checks below
  // look for single members further on.
  EXPECT_EQ(r.body.rfind(R"({"cost":{"currency":"","saved":0,"saved_tokens_estimated":{"compression":0,"images":0},)"
                         R"("total":0},"image_pipeline_enabled":true,"images":{"bytes_in":0,"bytes_out":0,)"
                         R"("cache_hits":0,"failures":0,"processed":0},"llm":{"input_tokens":0,)",
                         0),
            0u)
      << r.body;
  EXPECT_NE(r.body.find(R"("per_model":{})"), std::string::npos);
  // The closing brace in the search text requires upstream to be the last member of its object.
  EXPECT_NE(r.body.find("\"upstream\":\"" + config_.server.upstream_url + "\"}"),
            std::string::npos);
}

TEST_F(ProxyTest, StartLineNamesTheBindAddress) {
  start_proxy();
  // The line shows the address as configured, with port 0, and not the port the system picked.
  // at(0) throws when nothing was logged, which fails the test.
  EXPECT_EQ(lines(log::Level::Info).at(0), "Starting KESTRANE proxy server on 127.0.0.1:0");
}

// On a loopback listener only requests addressed to this machine are
// answered: a page whose name was rebound to 127.0.0.1 sends its own name.
TEST_F(ProxyTest, ForeignHostsAreRefusedOnALoopbackListener) {
  start_proxy([](Config& c) { c.server.allowed_hosts = {"proxy.internal"}; });
  const std::string proxy_port = std::to_string(port());
  struct Case {
    std::string host;
    CurlCall::Version version;
    std::string method;
    long status;
  };
  const auto h1 = CurlCall::Version::Http1;
  const auto h2 = CurlCall::Version::Http2PriorKnowledge;
  const Case cases[] = {
      {"evil.example:8080", h1, "GET", 403},  // DNS rebinding
      {"evil.example:8080", h2, "GET", 403},  // the same as :authority
      {"evil.example", h1, "OPTIONS", 403},   // refused before the CORS layer answers
      {"127.0.0.1.evil.example", h1, "GET", 403},
      {"localhost.evil.example:" + proxy_port, h1, "GET", 403},
      {"127.0.0.1:" + proxy_port, h1, "GET", 200},
      {"127.0.0.1:" + proxy_port, h2, "GET", 200},
      {"localhost:" + proxy_port, h1, "GET", 200},
      {"LocalHost", h1, "GET", 200},
      {"127.0.0.2", h1, "GET", 200},
      {"[::1]:" + proxy_port, h1, "GET", 200},
      {"Proxy.Internal:8080", h1, "GET", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.version == h2 ? " (HTTP/2)" : ""));
    CurlCall get = call(c.method, url("/health"));
    get.version = c.version;
    get.headers = {"Host: " + c.host};
    CurlReply r = perform(get);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      // The message repeats the host as it was sent, including its port.
      EXPECT_EQ(r.body.rfind(R"({"error":{"code":"FORBIDDEN","message":"Forbidden: the Host )" + c.host +
                                 " is not this machine;",
                             0),
                0u)
          << r.body;
      EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
    } else if (c.method == "GET") {
      EXPECT_EQ(r.body, kHealth);
    }
  }
}

// The host refused with 403 on the loopback listener is answered here, where the bind address
// covers every interface.
TEST_F(ProxyTest, HostIsNotCheckedWhenListeningBeyondLoopback) {
  start_proxy([](Config& c) { c.server.bind = "0.0.0.0:0"; });
  CurlCall get = call("GET", url("/health"));
  get.headers = {"Host: evil.example:8080"};
  CurlReply r = perform(get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kHealth);
}

// Out of the box no page may read an answer or pass a preflight.
TEST_F(ProxyTest, CorsIsClosedByDefault) {
  start_proxy();
  for (const char* method : {"GET", "OPTIONS"}) {
    // Only the missing headers are checked and not the status, as the method and path pairs need
    // not all have a route.
    for (const char* path : {"/health", "/stats", "/v1/chat/completions"}) {
      CurlCall c = call(method, url(path));
      c.headers = {"Origin: http://page.example", "Access-Control-Request-Method: POST"};
      CurlReply r = perform(c);
      SCOPED_TRACE(std::string(method) + " " + path);
      EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
      EXPECT_EQ(r.header("access-control-allow-methods"), nullptr);
      EXPECT_EQ(r.header("access-control-allow-headers"), nullptr);
    }
  }
  EXPECT_EQ(upstream_.request_count() + local_.request_count(), 0u);
}

// With a list of origins, only those are answered, each with itself.
TEST_F(ProxyTest, CorsAnswersOnlyTheAllowedOrigins) {
  start_proxy([](Config& c) { c.server.cors_allowed_origins = {"http://app.test", "http://localhost:3000"}; });
  struct Case {
    std::string origin;  // empty: no Origin header
    const char* allowed;  // the allow-origin answered, or nullptr for none
  };
  // An origin has to match a list entry exactly: a longer name that starts with an allowed one and
  // the same origin in capitals both get no CORS headers.
  const Case cases[] = {
      {"http://app.test", "http://app.test"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://evil.test", nullptr},
      {"http://app.test.evil.test", nullptr},
      {"HTTP://APP.TEST", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    for (const char* method : {"GET", "OPTIONS"}) {
      CurlCall get = call(method, url("/health"));
      // For the empty origin both headers are left out, so the OPTIONS request is then no
      // preflight at all and must still get 200.
      if (!c.origin.empty()) get.headers = {"Origin: " + c.origin, "Access-Control-Request-Method: GET"};
      CurlReply r = perform(get);
      // A refused origin still gets 200: the server only withholds the CORS headers, and the
      // browser is what keeps the page from reading the answer.
      EXPECT_EQ(r.status, 200) << method;
      // Vary is expected on refused origins too, because a cache must not hand one origin's answer
      // to another.
      ASSERT_NE(r.header("vary"), nullptr) << method;
      if (c.allowed == nullptr) {
        EXPECT_EQ(r.header("access-control-allow-origin"), nullptr) << method;
        EXPECT_EQ(r.header("access-control-allow-methods"), nullptr) << method;
        // Skips the checks below, which dereference headers that this case must not have.
        continue;
      }
      ASSERT_NE(r.header("access-control-allow-origin"), nullptr) << method;
      EXPECT_EQ(*r.header("access-control-allow-origin"), c.allowed) << method;
      if (std::string(method) == "OPTIONS") {
        ASSERT_NE(r.header("access-control-allow-methods"), nullptr);
        EXPECT_EQ(*r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
      }
    }
  }
}

}  // namespace
}  // namespace kestrane::testing
