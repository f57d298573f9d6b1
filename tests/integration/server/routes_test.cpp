// Routes, CORS, HTTP/2, and the chat entry's rejections through the real listener.
#include <gtest/gtest.h>

#include "integration/server/proxy_fixture.hpp"

namespace kestrane::testing {
namespace {

const std::string kHealth = R"({"service":"kestrane","status":"healthy","version":"0.1.0"})";
const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

CurlCall call(std::string method, std::string url) {
  CurlCall c;
  c.method = std::move(method);
  c.url = std::move(url);
  return c;
}

TEST_F(ProxyTest, HealthAnswersEveryMethodWithCorsHeaders) {
  start_proxy();
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    CurlReply r = perform(call(method, url("/health")));
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, kHealth) << method;
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    ASSERT_NE(r.header("access-control-allow-origin"), nullptr) << method;
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
    ASSERT_NE(r.header("vary"), nullptr);
    EXPECT_EQ(*r.header("vary"), kVary);
  }
}

TEST_F(ProxyTest, ModelsReflectTheLocalModel) {
  start_proxy([](Config& c) { c.llm.model = "my \"local\" model"; });
  CurlReply r = perform(call("GET", url("/v1/models")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":[{"created":1700000000,"id":"my \"local\" model","object":"model","owned_by":"kestrane"}],"object":"list"})");
}

TEST_F(ProxyTest, UnknownPathsAre404WithCorsAndPreflightIsAnsweredByCors) {
  start_proxy();
  for (const char* path : {"/health/", "/v1/models/x", "/", "/statsx"}) {
    CurlReply r = perform(call("GET", url(path)));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
    ASSERT_NE(r.header("access-control-allow-origin"), nullptr) << path;
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
  }
  for (const char* path : {"/v1/chat/completions", "/nowhere"}) {
    CurlCall pre = call("OPTIONS", url(path));
    pre.headers = {"Origin: http://example.test", "Access-Control-Request-Method: POST"};
    CurlReply r = perform(pre);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    ASSERT_NE(r.header("access-control-allow-methods"), nullptr) << path;
    EXPECT_EQ(*r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    ASSERT_NE(r.header("access-control-allow-headers"), nullptr);
    EXPECT_EQ(*r.header("access-control-allow-headers"), "*");
    ASSERT_NE(r.header("vary"), nullptr);
    EXPECT_EQ(*r.header("vary"), kVary);
  }
  EXPECT_EQ(stat("", "requests_processed"), 0u);
  EXPECT_EQ(upstream_.request_count() + local_.request_count(), 0u);
}

TEST_F(ProxyTest, Http2PriorKnowledgeAndUpgradeServeTheRoutes) {
  start_proxy();
  for (auto version : {CurlCall::Version::Http2PriorKnowledge, CurlCall::Version::Http2Upgrade}) {
    CurlCall c = call("GET", url("/health"));
    c.version = version;
    CurlReply r = perform(c);
    EXPECT_EQ(r.curl_code, 0) << r.curl_error;
    EXPECT_EQ(r.http_version, 3L /* CURL_HTTP_VERSION_2_0 */);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHealth);
  }
  CurlCall chat = json_post(url("/v1/chat/completions"), "{");
  chat.version = CurlCall::Version::Http2PriorKnowledge;
  CurlReply r = perform(chat);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r.body;
}

TEST_F(ProxyTest, EntryRejectionsAreNotCounted) {
  constexpr std::uint64_t kLimit = 64 * 1024;
  start_proxy([](Config& c) { c.server.max_body_bytes = kLimit; });
  const std::string valid = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string big(kLimit + 1, ' ');
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string prefix;
  };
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
    EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(stat("", "requests_processed"), 0u);
  EXPECT_TRUE(lines(log::Level::Info).empty() ||
              lines(log::Level::Info).front().rfind("Starting KESTRANE", 0) == 0);
  EXPECT_EQ(upstream_.request_count() + local_.request_count(), 0u);
}

TEST_F(ProxyTest, FreshStatsDocument) {
  start_proxy();
  CurlReply r = perform(call("GET", url("/stats")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind(R"({"image_pipeline_enabled":true,"images":{"bytes_in":0,"bytes_out":0,)"
                         R"("cache_hits":0,"failures":0,"processed":0},"llm":{"input_tokens":0,)",
                         0),
            0u)
      << r.body;
  EXPECT_NE(r.body.find(R"("per_model":{})"), std::string::npos);
  EXPECT_NE(r.body.find("\"upstream\":\"" + config_.server.upstream_url + "\"}"),
            std::string::npos);
}

TEST_F(ProxyTest, StartLineNamesTheBindAddress) {
  start_proxy();
  EXPECT_EQ(lines(log::Level::Info).at(0), "Starting KESTRANE proxy server on 127.0.0.1:0");
}

}  // namespace
}  // namespace kestrane::testing
