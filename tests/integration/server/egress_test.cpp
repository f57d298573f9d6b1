// The egress guard on every road to the remote API: a planted credential
// never reaches the fake upstream, a log line or /stats, whatever the action.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/server/proxy_fixture.hpp"
#include "json/codec.hpp"

namespace kestrane::testing {
namespace {

// A made-up token of the checksummed format (the format's published example).
constexpr std::string_view kPlanted = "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";

enum class Road { Routed, Stream, Bypass };

struct Case {
  Road road;
  std::string action;
};

std::string request_body(bool stream) {
  std::string text = "Why does deploy fail? My .env has GITHUB_TOKEN=";
  text += kPlanted;
  std::string body =
      R"({"model":"remote-model","messages":[{"role":"system","content":"architecture review"},)"
      R"({"role":"user","content":)";
  append_json_string(body, text);
  body += R"(},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
          R"("function":{"name":"sh","arguments":)";
  append_json_string(body, std::string(R"({"cmd":"echo )") + std::string(kPlanted) + R"("})");
  body += "}}]}]";
  if (stream) body += R"(,"stream":true)";
  body += "}";
  return body;
}

class EgressGuardTest : public ProxyTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EgressGuardTest, PlantedSecretNeverLeaves) {
  const Case c = GetParam();
  const bool stream = c.road == Road::Stream;
  upstream_.set_handler([stream](const RecordedRequest&) {
    if (stream) return FakeReply::stream(sse_chunks(2, 3));
    return FakeReply::json(200, R"({"id":"u","usage":{"prompt_tokens":2,"completion_tokens":3}})");
  });
  local_.set_handler([stream](const RecordedRequest& r) {
    if (stream && !is_classification_call(r)) return FakeReply::stream(sse_chunks(1, 1));
    return local_default(r);
  });
  start_proxy([&](Config& config) {
    config.egress_guard.enabled = true;
    config.egress_guard.action = c.action;
    config.routing.fast_local_intents.clear();
  });

  std::vector<std::string> headers = {std::string("Authorization: ") + kSecret};
  if (c.road == Road::Bypass) headers.push_back("x-kestrane-bypass: true");
  CurlReply reply = post_chat(request_body(stream), headers);

  std::vector<RecordedRequest> upstream_requests = upstream_.requests();
  for (const RecordedRequest& r : upstream_requests) {
    EXPECT_EQ(r.body.find(kPlanted), std::string::npos) << r.body;
  }
  if (c.action == "redact") {
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(upstream_requests.size(), 1u);
    const std::string& body = upstream_requests[0].body;
    EXPECT_NE(body.find("GITHUB_TOKEN=[REDACTED:github-token#1]"), std::string::npos) << body;
    EXPECT_NE(body.find(R"(echo [REDACTED:github-token#1]\")"), std::string::npos) << body;
    ASSERT_NE(upstream_requests[0].header("authorization"), nullptr);
    EXPECT_EQ(*upstream_requests[0].header("authorization"), kSecret);
  } else if (c.action == "local") {
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(upstream_requests.empty());
    std::size_t answered = 0;
    for (const RecordedRequest& r : local_.requests()) {
      EXPECT_EQ(r.header("authorization"), nullptr);
      if (is_classification_call(r)) continue;
      ++answered;
      EXPECT_NE(r.body.find(config_.llm.model), std::string::npos);
    }
    EXPECT_EQ(answered, 1u);
  } else {
    EXPECT_EQ(reply.status, 403);
    EXPECT_TRUE(upstream_requests.empty());
    EXPECT_EQ(reply.body.find(kPlanted), std::string::npos);
    EXPECT_NE(reply.body.find(R"("code":"EGRESS_BLOCKED")"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("github-token in message 1, github-token in message 2"),
              std::string::npos)
        << reply.body;
  }

  // Two findings, logged by rule, message and offset only.
  std::vector<std::string> warnings = capture_.messages(log::Level::Warn, "kestrane::guard");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "Egress guard finding: rule=github-token message=1 field=content offset=47 "
            "action=" +
                c.action);
  EXPECT_EQ(warnings[1],
            "Egress guard finding: rule=github-token message=2 "
            "field=tool_calls[0].arguments offset=13 action=" +
                c.action);
  for (const auto& r : capture_.records()) {
    EXPECT_EQ(r.message.find(kPlanted), std::string::npos) << r.target << ": " << r.message;
  }
  expect_secret_never_logged();

  CurlCall metrics_call;
  metrics_call.method = "GET";
  metrics_call.url = url("/metrics");
  CurlReply metrics = perform(metrics_call);
  EXPECT_EQ(metrics.body.find(kPlanted), std::string::npos);
  EXPECT_NE(metrics.body.find("kestrane_egress_findings_total{rule=\"github-token\",action=\"" +
                              c.action + "\"} 2\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("kestrane_egress_requests_total{action=\"" + c.action + "\"} 1\n"),
            std::string::npos);

  std::string doc = stats();
  EXPECT_EQ(doc.find(kPlanted), std::string::npos);
  auto parsed = read_json_value(doc);
  ASSERT_TRUE(parsed.ok());
  const JsonValue* guard = parsed->find("egress_guard");
  ASSERT_NE(guard, nullptr) << doc;
  std::string findings = write_json(*guard->find("findings"));
  EXPECT_EQ(findings, fmt::format(R"({{"github-token":{{"block":{},"local":{},"redact":{}}}}})",
                                  c.action == "block" ? 2 : 0, c.action == "local" ? 2 : 0,
                                  c.action == "redact" ? 2 : 0));
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kRoads[] = {"Routed", "Stream", "Bypass"};
  return std::string(kRoads[static_cast<int>(info.param.road)]) + "_" + info.param.action;
}

INSTANTIATE_TEST_SUITE_P(Roads, EgressGuardTest,
                         ::testing::Values(Case{Road::Routed, "redact"}, Case{Road::Routed, "local"},
                                           Case{Road::Routed, "block"}, Case{Road::Stream, "redact"},
                                           Case{Road::Stream, "local"}, Case{Road::Stream, "block"},
                                           Case{Road::Bypass, "redact"}, Case{Road::Bypass, "local"},
                                           Case{Road::Bypass, "block"}),
                         case_name);

TEST_F(ProxyTest, GuardOffOrOnAnotherPathLeavesRequestsAndStatsAsTheyWere) {
  start_proxy([](Config& config) {
    config.egress_guard.enabled = false;
    config.egress_guard.paths = {"stream"};  // still off
  });
  CurlReply reply = post_chat(request_body(false), {"x-kestrane-bypass: true"});
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(upstream_.request_count(), 1u);
  EXPECT_NE(upstream_.requests()[0].body.find(kPlanted), std::string::npos);
  EXPECT_EQ(stats().find("egress_guard"), std::string::npos);
}

TEST_F(ProxyTest, GuardOnlyOnTheStreamLeavesTheBypassAlone) {
  start_proxy([](Config& config) {
    config.egress_guard.enabled = true;
    config.egress_guard.paths = {"stream"};
  });
  CurlReply reply = post_chat(request_body(false), {"x-kestrane-bypass: true"});
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(upstream_.request_count(), 1u);
  EXPECT_NE(upstream_.requests()[0].body.find(kPlanted), std::string::npos);
  EXPECT_NE(
      stats().find(R"("egress_guard":{"findings":{},"requests":{"block":0,"local":0,"redact":0}})"),
      std::string::npos);
}

}  // namespace
}  // namespace kestrane::testing
