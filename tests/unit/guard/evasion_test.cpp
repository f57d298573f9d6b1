// Secrets written where a naive byte-level word-start test misses them: right
// after a JSON escape inside tool-call arguments, or after a percent escape in
// URL-encoded text.
#include <gtest/gtest.h>

#include "guard/guard.hpp"

namespace kestrane::guard {
namespace {

struct Secret {
  std::string rule;
  std::string text;
};

const std::vector<Secret>& secrets() {
  static const std::vector<Secret> list = {
      {"aws-access-key", "AKIAABCDEFGHIJKLMNOP"},
      {"github-token", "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"},
      {"gcp-api-key", "AIzaC-8iGrz7_7pdDpoxHr6A0Ylj1Ew8zB-zTvi"},
      {"slack-token", "xoxb-200010293593-7451692463631-R81quHAxecRCROkBJaGglNPC"},
      {"openai-api-key", "sk-proj-BlCAf6-81oLnEQu5X-QRGTiQzd6ieCDYUK0kyq6l3lUiUxtOEcVh2lbNFlRi"},
      {"jwt",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gFWFOEjXk"},
  };
  return list;
}

std::shared_ptr<const EgressGuard> make() {
  auto guard = EgressGuard::create(EgressGuardConfig{});
  EXPECT_TRUE(guard.ok());
  return guard.ok() ? *guard : nullptr;
}

// The text around the secret, before and after it.
struct Setting {
  std::string name;
  std::string before;
  std::string after;
  bool tool_arguments;  // inside a tool call's arguments, else a message text
};

const std::vector<Setting>& settings() {
  static const std::vector<Setting> list = {
      {"json \\n", R"({"cmd":"echo start\n)", R"(\nexit"})", true},
      {"json \\t", R"({"cmd":"printf x\t)", R"(\tdone"})", true},
      {"url %20", "GET /search?q=hello%20", "%20world HTTP/1.1", false},
      {"url %0A", "curl -d 'note=line%0A", "%0Anext' https://h", false},
      {"url %3D", "https://h/cb?x=1&key%3D", "&y=2", false},
  };
  return list;
}

ChatCompletionRequest carrying(const Setting& s, const std::string& text) {
  ChatCompletionRequest r;
  r.model = "m";
  ChatMessage m;
  m.role = s.tool_arguments ? MessageRole::Assistant : MessageRole::User;
  if (s.tool_arguments) {
    m.content = std::string();
    m.tool_calls = std::vector<ToolCall>{ToolCall{"c1", "function", ToolCallFunction{"sh", text}}};
  } else {
    m.content = text;
  }
  r.messages.push_back(std::move(m));
  return r;
}

const std::string& sent_text(const ChatCompletionRequest& r) {
  const ChatMessage& m = r.messages[0];
  return m.tool_calls ? (*m.tool_calls)[0].function.arguments : *m.content.text();
}

TEST(GuardEvasion, SecretsAfterAnEscapedSeparatorAreFoundAndRedactedInPlace) {
  auto guard = make();
  for (const Setting& s : settings()) {
    for (const Secret& secret : secrets()) {
      SCOPED_TRACE(s.name + " " + secret.rule);
      ChatCompletionRequest r = carrying(s, s.before + secret.text + s.after);
      Verdict v = guard->inspect(r);
      if (v.findings.size() != 1) {
        ADD_FAILURE() << "findings: " << v.findings.size();
        continue;
      }
      EXPECT_EQ(v.findings[0].rule, secret.rule);
      EXPECT_EQ(v.findings[0].offset, s.before.size());
      EXPECT_EQ(sent_text(r), s.before + "[REDACTED:" + secret.rule + "#1]" + s.after);
    }
  }
}

// A secret written with percent escapes of its own is found in the decoded
// run and reported over its escaped bytes, so redaction removes all of them.
TEST(GuardEvasion, SecretsOnlyVisibleDecodedSpanTheirEscapedBytes) {
  auto guard = make();
  const std::string jwt_dots =
      "eyJhbGciOiJIUzI1NiJ9%2EeyJzdWIiOiIxMjM0NTY3ODkwIn0%2EdBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  struct Row {
    std::string before;
    std::string encoded;  // the secret as written
    std::string after;
    std::string rule;
  };
  const std::vector<Row> rows = {
      {"https://h/cb?aws_secret_access_key%3D", "Uffg4vLVrcTut24w485X%2FaiYuxCL4sUzYIboxwaM", "&x=1",
       "aws-secret-key"},
      {"GET /login?session=", jwt_dots, " HTTP/1.1", "jwt"},
      {"q=%22", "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", "%22", "github-token"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    const std::string text = row.before + row.encoded + row.after;
    std::vector<Finding> found = guard->scan_text(text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rule, row.rule);
    EXPECT_EQ(found[0].offset, row.before.size());
    EXPECT_EQ(found[0].length, row.encoded.size());
    EXPECT_EQ(found[0].action, Action::Redact);

    ChatCompletionRequest r = carrying(settings()[2], text);
    guard->inspect(r);
    EXPECT_EQ(sent_text(r), row.before + "[REDACTED:" + row.rule + "#1]" + row.after);
  }
}

TEST(GuardEvasion, ScanTextGivesSpansActionsAndPassesOverTheClientsCredential) {
  EgressGuardConfig config;
  config.rule_actions = {{"jwt", "block"}};
  auto built = EgressGuard::create(config);
  ASSERT_TRUE(built.ok());
  const auto& guard = *built;
  const Secret& aws = secrets()[0];
  const Secret& gh = secrets()[1];
  const Secret& jwt = secrets()[5];
  const std::string text = "a=" + aws.text + "\n" + gh.text + " " + jwt.text;
  std::vector<Finding> found = guard->scan_text(text, "Bearer " + gh.text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].rule, aws.rule);
  EXPECT_EQ(found[0].offset, 2u);
  EXPECT_EQ(found[0].length, aws.text.size());
  EXPECT_EQ(found[0].action, Action::Redact);
  EXPECT_EQ(found[1].rule, jwt.rule);
  EXPECT_EQ(found[1].offset, text.size() - jwt.text.size());
  EXPECT_EQ(found[1].length, jwt.text.size());
  EXPECT_EQ(found[1].action, Action::Block);
  // A letter after a doubled backslash is a letter: no word start there.
  EXPECT_TRUE(guard->scan_text("x\\\\n" + aws.text).empty());
}

}  // namespace
}  // namespace kestrane::guard
