// Body rejections, request headers and the answers the proxy builds itself.
#include "core/chat_rules.hpp"

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"

namespace kestrane {
namespace {

// Passing nullopt leaves the header out altogether, which is a different case from a header with
// an empty value.
http::Request post(std::string body, std::optional<std::string> content_type = "application/json") {
  http::Request r;
  r.method = "POST";
  r.path = r.target = "/v1/chat/completions";
  if (content_type) r.headers.push_back({"content-type", *content_type});
  r.body = std::move(body);
  return r;
}

const std::string kValid = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
const std::string k415 = "Expected request with `Content-Type: application/json`";

TEST(ContentTypeTest, JsonMediaTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  // Accepted are application/json and application types ending in +json, in any letter case and
  // with or without parameters. The "application/jsonx" case rules out a bare prefix match, and
  // "text/json" shows that the main type counts too.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;q=1", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-www-form-urlencoded", false},
      {"text/plain", false},
      {"json", false},
      {"", false},
      {"application/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(ReadChatBodyTest, RejectionsInTableOrder) {
  struct Case {
    const char* name;
    http::Request request;
    int status;
    std::string body;
  };
  const std::string k415body = error_reply_body(415, "UNSUPPORTED_MEDIA_TYPE", k415);
  std::vector<Case> cases;
  cases.push_back({"no content type", post(kValid, std::nullopt), 415, k415body});
  cases.push_back({"text content type", post(kValid, "text/plain"), 415, k415body});
  {
    auto r = post("", std::nullopt);
    r.body_too_large = true;
    cases.push_back({"415 before 413", std::move(r), 415, k415body});
  }
  {
    auto r = post("");
    r.body_too_large = true;
    cases.push_back({"too large", std::move(r), 413,
                     R"x({"error":{"code":"REQUEST_TOO_LARGE","message":"Failed to buffer the request body: )x"
                     R"x(length limit exceeded (server.max-body-bytes)","param":null,"type":"invalid_request_error"}})x"});
  }
  {
    auto r = post("");
    r.body_error = "connection reset";
    cases.push_back({"unreadable", std::move(r), 400,
                     R"({"error":{"code":"INVALID_REQUEST","message":"Failed to buffer the request body: )"
                     R"(connection reset","param":null,"type":"invalid_request_error"}})"});
  }
  for (Case& c : cases) {
    auto result = read_chat_body(c.request);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().status, c.status) << c.name;
    EXPECT_EQ(result.error().body, c.body) << c.name;
    ASSERT_NE(http::find_header(result.error().headers, "content-type"), nullptr);
    EXPECT_EQ(*http::find_header(result.error().headers, "content-type"), "application/json");
  }
}

TEST(ReadChatBodyTest, SyntaxAndDataErrorsCarryTheReadersMessage) {
  const std::string syntax = R"({"model":)";
  auto syntax_expected = read_chat_request(syntax);
  ASSERT_FALSE(syntax_expected.ok());
  auto post1 = post(syntax);
  auto r1 = read_chat_body(post1);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().status, 400);
  EXPECT_EQ(r1.error().body,
            error_reply_body(400, "JSON_ERROR",
                             "Failed to parse the request body as JSON: " + syntax_expected.error().display()));

  const std::string data = R"({"model":"m","messages":[{"role":"bot","content":"x"}]})";
  auto data_expected = read_chat_request(data);
  ASSERT_FALSE(data_expected.ok());
  auto post2 = post(data);
  auto r2 = read_chat_body(post2);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().status, 422);
  EXPECT_EQ(r2.error().body, error_reply_body(422, "INVALID_REQUEST",
                                              "Failed to deserialize the JSON body into the target type: " +
                                                  data_expected.error().path() + ": " +
                                                  data_expected.error().display()));
  EXPECT_NE(r2.error().body.find("messages[0].role: "), std::string::npos);

  const std::string top = R"({"messages":[]})";
  auto top_expected = read_chat_request(top);
  ASSERT_FALSE(top_expected.ok());
  ASSERT_EQ(top_expected.error().path(), ".");
  auto post3 = post(top);
  auto r3 = read_chat_body(post3);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().status, 422);
  EXPECT_EQ(r3.error().body, error_reply_body(422, "INVALID_REQUEST",
                                              "Failed to deserialize the JSON body into the target type: " +
                                                  top_expected.error().display()));
}

TEST(ReadChatBodyTest, ValidBodyReads) {
  auto valid = post(kValid, "application/json; charset=utf-8");
  auto r = read_chat_body(valid);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->messages.size(), 1u);
}

TEST(HeaderRulesTest, Authorization) {
  // The value comes back whole, with its "Bearer" scheme. An empty header gives an empty string,
  // which differs from nullopt for no header. A tab is allowed, but another control byte or a byte
  // above 0x7F makes the value count as absent. Of two headers the first is used.
  EXPECT_EQ(read_authorization({{"authorization", "Bearer sk-1"}}), "Bearer sk-1");
  EXPECT_EQ(read_authorization({{"authorization", ""}}), "");
  EXPECT_EQ(read_authorization({{"authorization", "a\tb"}}), "a\tb");
  EXPECT_EQ(read_authorization({{"authorization", "caf\xC3\xA9"}}), std::nullopt);
  EXPECT_EQ(read_authorization({{"authorization", "x\x01"}}), std::nullopt);
  EXPECT_EQ(read_authorization({}), std::nullopt);
  EXPECT_EQ(read_authorization({{"authorization", "first"}, {"authorization", "second"}}), "first");
}

TEST(HeaderRulesTest, Bypass) {
  struct Case {
    http::Headers headers;
    bool bypass;
    bool warns;  // logged as an ignored value
  };
  const Case cases[] = {
      {{{"x-kestrane-bypass", "true"}}, true, false},
      {{{"x-kestrane-bypass", "TRUE"}}, true, false},
      {{{"x-kestrane-bypass", "tRuE"}}, true, false},
      {{{"x-kestrane-bypass", "1"}}, true, false},
      {{{"x-kestrane-bypass", "yes"}}, true, false},
      {{{"x-kestrane-bypass", "Yes"}}, true, false},
      {{{"x-kestrane-bypass", "false"}}, false, false},
      {{{"x-kestrane-bypass", "FALSE"}}, false, false},
      {{{"x-kestrane-bypass", "0"}}, false, false},
      {{{"x-kestrane-bypass", "No"}}, false, false},
      {{{"x-kestrane-bypass", ""}}, false, true},
      {{{"x-kestrane-bypass", " true"}}, false, true},
      {{{"x-kestrane-bypass", "on"}}, false, true},
      {{{"x-kestrane-bypass", "2"}}, false, true},
      {{{"x-kestrane-bypass", "false"}, {"x-kestrane-bypass", "true"}}, false, false},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.headers.empty() ? "<none>" : c.headers[0].value;
    log::Capture capture;
    EXPECT_EQ(read_bypass(c.headers), c.bypass) << shown;
    const auto warnings = capture.messages(log::Level::Warn, "kestrane::server");
    if (!c.warns) {
      EXPECT_TRUE(warnings.empty()) << shown;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << shown;
    EXPECT_EQ(warnings[0].rfind("x-kestrane-bypass: \"" + shown + "\" ignored", 0), 0u) << warnings[0];
  }
}

TEST(HeaderRulesTest, AnIgnoredBypassValueIsLoggedOncePerValueAndBounded) {
  log::Capture capture;
  auto bypass = [](std::string value) { return read_bypass({{"x-kestrane-bypass", std::move(value)}}); };
  EXPECT_FALSE(bypass("enable"));
  EXPECT_FALSE(bypass("enable"));
  EXPECT_FALSE(bypass("Enable"));
  EXPECT_EQ(capture.messages(log::Level::Warn, "kestrane::server").size(), 2u);
  // A client sending a new value each time stops being logged after a few.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(bypass("value-" + std::to_string(i)));
  EXPECT_LT(capture.messages(log::Level::Warn, "kestrane::server").size(), 100u);
  EXPECT_TRUE(bypass("yes"));
}

TEST(AnswersTest, PromptEstimateRoundsDownPerMessage) {
  std::vector<ChatMessage> ms(3);
  ms[0].content = std::string(3, 'a');
  ms[1].content = std::string(4, 'a');
  ms[2].content = std::string(9, 'a');
  // Four bytes count as one token, rounded down for each message: 3, 4 and 9 bytes give 0 + 1 + 2
  // = 3. Rounding only the sum would give 16 / 4 = 4.
  EXPECT_EQ(estimate_prompt_tokens(ms), 3u);
  EXPECT_EQ(estimate_body_bytes(ms), 16u);
}

TEST(AnswersTest, CacheAnswer) {
  EXPECT_EQ(cache_answer(),
            R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})");
}

TEST(UpstreamHostTest, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", "api.example.com"},
      {"http://api.example.com/v1", "api.example.com"},
      {"https://https://h/x", "h"},
      {"https://http://h/x", "h"},
      {"http://https://h/x", "https:"},
      {"https://api.example.com:8443/v1", "api.example.com:8443"},
      {"api.example.com", "api.example.com"},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(upstream_host(url), host) << url;
}

TEST(UpstreamHostTest, ProbeTargetKeepsTheUrlsOwnPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", "api.example.com:443"},
      {"http://127.0.0.1:33719/v1", "127.0.0.1:33719"},
      {"https://api.example.com:8443/v1", "api.example.com:8443"},
      {"http://[::1]/v1", "[::1]:443"},
      {"http://[::1]:8080/v1", "[::1]:8080"},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(upstream_probe_target(url), target) << url;
}

TEST(ModelNameTest, ExactCopy) {
  // Capitals, spaces and non-ASCII bytes all come back as given.
  EXPECT_EQ(modified_model_name("My Model \xC3\xA9 X"), "My Model \xC3\xA9 X");
}

}  // namespace
}  // namespace kestrane
