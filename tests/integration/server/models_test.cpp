// GET /v1/models: the local model, and the remote API's models fetched with
// the client's credential, kept per credential for a few minutes.
#include <gtest/gtest.h>

#include "integration/server/proxy_fixture.hpp"

namespace kestrane::testing {
namespace {

CurlCall get_models(std::string url, std::vector<std::string> headers) {
  CurlCall c;
  c.method = "GET";
  c.url = std::move(url);
  c.headers = std::move(headers);
  return c;
}

constexpr const char* kLocal = R"({"created":1700000000,"id":"local-m","object":"model","owned_by":"kestrane"})";

TEST_F(ProxyTest, ModelsListsTheRemoteModelsPerCredential) {
  upstream_.set_handler([](const RecordedRequest& r) {
    if (r.method != "GET") return FakeReply::json(405, "{}");
    const std::string* auth = r.header("authorization");
    if (r.target == "/v1/models" && r.header("x-api-key") != nullptr) {
      return FakeReply::json(
          200, R"({"data":[{"type":"model","id":"claude-test-1","display_name":"Claude Test","created_at":"2025-02-19T00:00:00Z"}],"has_more":false})");
    }
    if (r.target != "/v1/models" || auth == nullptr) return FakeReply::json(404, "{}");
    if (*auth == "Bearer sk-bad") return FakeReply::json(401, R"({"error":{"message":"bad key"}})");
    const std::string who = *auth == "Bearer sk-one" ? "one" : "two";
    return FakeReply::json(200, R"({"object":"list","data":[{"id":"gpt-)" + who +
                                    R"(","object":"model","created":1710000000,"owned_by":"openai"},{"id":"local-m","object":"model","created":1,"owned_by":"x"},{"object":"model"}]})");
  });
  start_proxy([&](Config& c) {
    c.llm.model = "local-m";
    c.messages.upstream_url = upstream_.url("/");
  });
  const std::string models = url("/v1/models");

  struct Step {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    std::size_t upstream_calls;  // after this step
  };
  const std::string one = std::string(R"({"data":[)") + kLocal +
                          R"(,{"created":1710000000,"id":"gpt-one","object":"model","owned_by":"openai"}],"object":"list"})";
  const std::string two = std::string(R"({"data":[)") + kLocal +
                          R"(,{"created":1710000000,"id":"gpt-two","object":"model","owned_by":"openai"}],"object":"list"})";
  const std::string local_only = std::string(R"({"data":[)") + kLocal + R"(],"object":"list"})";
  const Step steps[] = {
      {"no credential: the local model only, nothing fetched", {}, local_only, 0},
      {"first credential: fetched", {"Authorization: Bearer sk-one"}, one, 1},
      {"same credential: from memory", {"Authorization: Bearer sk-one"}, one, 1},
      {"another credential: its own list", {"Authorization: Bearer sk-two"}, two, 2},
      {"the first again: still its own", {"Authorization: Bearer sk-one"}, one, 2},
      {"a refused credential: the local model only", {"Authorization: Bearer sk-bad"}, local_only, 3},
      {"refusals are not kept", {"Authorization: Bearer sk-bad"}, local_only, 4},
      {"the Messages API's list",
       {"x-api-key: sk-ant-1", "anthropic-version: 2023-06-01"},
       R"({"data":[{"created":1700000000,"display_name":"local-m","id":"local-m","object":"model","owned_by":"kestrane","type":"model"},)"
       R"({"created":1739923200,"created_at":"2025-02-19T00:00:00Z","display_name":"Claude Test","id":"claude-test-1","object":"model","owned_by":"anthropic","type":"model"}],)"
       R"("first_id":"local-m","has_more":false,"last_id":"claude-test-1","object":"list"})",
       5},
  };
  for (const Step& s : steps) {
    CurlReply r = perform(get_models(models, s.headers));
    EXPECT_EQ(r.status, 200) << s.name;
    EXPECT_EQ(r.body, s.body) << s.name;
    EXPECT_EQ(upstream_.request_count(), s.upstream_calls) << s.name;
  }
  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer sk-one");
  EXPECT_EQ(*seen[1].header("authorization"), "Bearer sk-two");
  ASSERT_NE(seen[4].header("x-api-key"), nullptr);
  EXPECT_EQ(*seen[4].header("x-api-key"), "sk-ant-1");
  EXPECT_EQ(*seen[4].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[4].header("authorization"), nullptr);
  expect_secret_never_logged();
}

}  // namespace
}  // namespace kestrane::testing
