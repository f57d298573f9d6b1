// The guard over whole requests: which texts are scanned, placeholders,
// verdicts, per-rule actions, switched-off and configured rules.
#include "guard/guard.hpp"

#include <gtest/gtest.h>

#include "json/codec.hpp"

namespace kestrane::guard {
namespace {

const std::string kGh = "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";
const std::string kAws = "AKIAABCDEFGHIJKLMNOP";
const std::string kAws2 = "AKIAQRSTUVWXYZ234567";

std::shared_ptr<const EgressGuard> make(const EgressGuardConfig& config = {}) {
  auto guard = EgressGuard::create(config);
  EXPECT_TRUE(guard.ok()) << (guard.ok() ? "" : guard.error());
  return guard.ok() ? *guard : nullptr;
}

ChatMessage message(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

ChatCompletionRequest request_with_secrets() {
  ChatCompletionRequest r;
  r.model = "m";
  r.messages.push_back(message(MessageRole::System, "be brief"));
  r.messages.push_back(
      message(MessageRole::User, "keys: " + kAws + " and " + kGh + " and " + kAws));
  ChatMessage assistant = message(MessageRole::Assistant, "");
  assistant.tool_calls = std::vector<ToolCall>{
      ToolCall{"c1", "function", ToolCallFunction{"sh", "{\"cmd\":\"export K=" + kAws2 + "\"}"}}};
  r.messages.push_back(assistant);
  r.messages.push_back(message(MessageRole::Tool, "AWS_KEY=" + kAws));
  r.messages.push_back(message(
      MessageRole::User, std::vector<ContentPart>{ContentPart::text("see"),
                                                  ContentPart::image("data:image/png;base64,AAAA"),
                                                  ContentPart::text("token " + kGh)}));
  return r;
}

TEST(EgressGuard, RedactsEveryTextThatLeavesWithOnePlaceholderPerSecret) {
  auto guard = make();
  ChatCompletionRequest r = request_with_secrets();
  Verdict v = guard->inspect(r);
  EXPECT_EQ(v.action, Action::Redact);
  EXPECT_EQ(*r.messages[0].content.text(), "be brief");
  EXPECT_EQ(*r.messages[1].content.text(),
            "keys: [REDACTED:aws-access-key#1] and [REDACTED:github-token#1] and "
            "[REDACTED:aws-access-key#1]");
  EXPECT_EQ((*r.messages[2].tool_calls)[0].function.arguments,
            "{\"cmd\":\"export K=[REDACTED:aws-access-key#2]\"}");
  EXPECT_EQ(*r.messages[3].content.text(), "AWS_KEY=[REDACTED:aws-access-key#1]");
  const auto& parts = *r.messages[4].content.parts();
  EXPECT_EQ(std::get<ContentPart::Text>(parts[0].part).text, "see");
  EXPECT_EQ(std::get<ContentPart::Image>(parts[1].part).image_url.url,
            "data:image/png;base64,AAAA");
  EXPECT_EQ(std::get<ContentPart::Text>(parts[2].part).text, "token [REDACTED:github-token#1]");

  ASSERT_EQ(v.findings.size(), 6u);
  EXPECT_EQ(v.findings[0].rule, "aws-access-key");
  EXPECT_EQ(v.findings[0].message, 1u);
  EXPECT_EQ(v.findings[0].field, "content");
  EXPECT_EQ(v.findings[0].offset, 6u);
  EXPECT_EQ(v.findings[3].field, "tool_calls[0].arguments");
  EXPECT_EQ(v.findings[3].message, 2u);
  EXPECT_EQ(v.findings[5].field, "content[2]");
  EXPECT_EQ(v.findings[5].message, 4u);
  EXPECT_EQ(v.findings[5].offset, 6u);
}

// Writing a long text copies the form it was read in; only a text the guard
// rewrites is written anew.
TEST(EgressGuard, OnlyARedactedTextLosesItsReadForm) {
  std::string clean;
  while (clean.size() < 400) clean += R"(if (x) {\n\treturn \"y\";\n} )";
  const std::string json = R"({"model":"m","messages":[{"role":"user","content":")" + clean +
                           R"("},{"role":"user","content":")" + clean + "key " + kAws + R"("}]})";
  auto read = read_chat_request(std::make_shared<const std::string>(json));
  ASSERT_TRUE(read.ok()) << read.error().display();
  ChatCompletionRequest r = std::move(read).value();
  ASSERT_FALSE(r.messages[0].content.json_form().empty());
  ASSERT_FALSE(r.messages[1].content.json_form().empty());

  Verdict v = make()->inspect(r);
  EXPECT_EQ(v.action, Action::Redact);
  EXPECT_EQ(r.messages[0].content.json_form(), clean);
  EXPECT_TRUE(r.messages[1].content.json_form().empty());
  const std::string written = write_json(r);
  EXPECT_NE(written.find(clean + "key [REDACTED:aws-access-key#1]\""), std::string::npos) << written;
  EXPECT_EQ(written.find(kAws), std::string::npos);
}

TEST(EgressGuard, TheStrongestActionDecidesAndLeavesTheRequestAsItWas) {
  struct Row {
    std::string default_action;
    std::vector<std::pair<std::string, std::string>> overrides;
    Action expected;
  };
  const std::vector<Row> rows = {
      {"redact", {}, Action::Redact},
      {"local", {}, Action::Local},
      {"block", {}, Action::Block},
      {"redact", {{"github-token", "block"}}, Action::Block},
      {"redact", {{"aws-access-key", "local"}}, Action::Local},
      {"block", {{"aws-access-key", "redact"}, {"github-token", "redact"}}, Action::Redact},
      {"redact", {{"aws-access-key", "local"}, {"github-token", "block"}}, Action::Block},
  };
  for (const Row& row : rows) {
    EgressGuardConfig config;
    config.action = row.default_action;
    config.rule_actions = row.overrides;
    auto guard = make(config);
    ChatCompletionRequest r = request_with_secrets();
    const ChatCompletionRequest original = r;
    Verdict v = guard->inspect(r);
    EXPECT_EQ(v.action, row.expected) << row.default_action;
    if (row.expected == Action::Redact) {
      EXPECT_NE(r, original);
    } else {
      EXPECT_EQ(r, original);
    }
  }
}

TEST(EgressGuard, TheClientsOwnCredentialIsNeverAFinding) {
  auto guard = make();
  ChatCompletionRequest r;
  r.messages.push_back(message(MessageRole::User, "my key is " + kGh + ", other " + kAws));
  Verdict v = guard->inspect(r, "Bearer " + kGh);
  ASSERT_EQ(v.findings.size(), 1u);
  EXPECT_EQ(v.findings[0].rule, "aws-access-key");
  EXPECT_EQ(*r.messages[0].content.text(),
            "my key is " + kGh + ", other [REDACTED:aws-access-key#1]");
}

TEST(EgressGuard, SwitchedOffAndConfiguredRules) {
  EgressGuardConfig config;
  config.disabled_rules = {"aws-access-key"};
  config.extra_rules = {{"internal-token", "itk_[0-9a-f]{16}"}};
  auto guard = make(config);
  ChatCompletionRequest r;
  r.messages.push_back(message(MessageRole::User, kAws + " itk_0123456789abcdef"));
  Verdict v = guard->inspect(r);
  ASSERT_EQ(v.findings.size(), 1u);
  EXPECT_EQ(v.findings[0].rule, "internal-token");
  EXPECT_EQ(*r.messages[0].content.text(), kAws + " [REDACTED:internal-token#1]");
}

TEST(EgressGuard, ConfigurationMistakesNameTheSetting) {
  struct Row {
    EgressGuardConfig config;
    std::string message_start;
  };
  auto with = [](auto change) {
    EgressGuardConfig c;
    change(c);
    return c;
  };
  const std::vector<Row> rows = {
      {with([](auto& c) { c.disabled_rules = {"no-such-rule"}; }),
       "egress_guard.disabled_rules: unknown rule `no-such-rule`"},
      {with([](auto& c) {
         c.rule_actions = {{"nope", "block"}};
       }),
       "egress_guard.rule_actions: unknown rule `nope`"},
      {with([](auto& c) {
         c.extra_rules = {{"Bad Id", "x"}};
       }),
       "egress_guard.extra_rules: rule id `Bad Id`"},
      {with([](auto& c) {
         c.extra_rules = {{"jwt", "x"}};
       }),
       "egress_guard.extra_rules: rule id `jwt` is already"},
      {with([](auto& c) {
         c.extra_rules = {{"broken", "(abc"}};
       }),
       "egress_guard.extra_rules: rule broken: "},
      {with([](auto& c) {
         c.extra_rules = {{"empty", "a*"}};
       }),
       "egress_guard.extra_rules: rule empty: "},
  };
  for (const Row& row : rows) {
    auto guard = EgressGuard::create(row.config);
    ASSERT_FALSE(guard.ok()) << row.message_start;
    EXPECT_EQ(guard.error().rfind(row.message_start, 0), 0u) << guard.error();
  }
}

TEST(EgressGuard, SignedBlockActionIsBlockOrLocal) {
  EXPECT_EQ(make()->signed_block_action(), Action::Block);
  EgressGuardConfig local;
  local.signed_block_action = "local";
  EXPECT_EQ(make(local)->signed_block_action(), Action::Local);
  EgressGuardConfig redact;
  redact.signed_block_action = "redact";
  auto refused = EgressGuard::create(redact);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "egress_guard.signed_block_action must be one of block, local");
}

TEST(EgressGuard, PathsItAppliesTo) {
  EgressGuardConfig config;
  config.paths = {"stream"};
  auto guard = make(config);
  EXPECT_FALSE(guard->applies_to(Path::Routed));
  EXPECT_TRUE(guard->applies_to(Path::Stream));
  EXPECT_FALSE(guard->applies_to(Path::Bypass));
  auto all = make();
  EXPECT_TRUE(all->applies_to(Path::Routed) && all->applies_to(Path::Stream) &&
              all->applies_to(Path::Bypass));
}

// Members forwarded as received leave the machine too: their values are
// scanned where they sit, and a redacted request still writes valid JSON.
TEST(EgressGuard, ForwardedMembersAreScannedAndStayValidJson) {
  const std::string body =
      R"({"model":"m","metadata":{"note":")" + kGh + R"("},)"
      R"("messages":[{"role":"user","content":"hi","cache":")" + kAws + R"("},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
      R"("function":{"name":"f","arguments":"{}","extra":"x\")" + kAws + R"("}}]}],)"
      R"("user":"clean"})";
  auto read = read_chat_request(body, ReadOptions{.keep_unknown_members = true});
  ASSERT_TRUE(read.ok());
  ChatCompletionRequest r = *read;

  auto guard = make();
  Verdict v = guard->inspect(r);
  ASSERT_EQ(v.findings.size(), 3u);
  EXPECT_EQ(v.findings[0].message, kOutsideMessages);
  EXPECT_EQ(v.findings[0].field, "metadata");
  EXPECT_EQ(v.findings[1].message, 0u);
  EXPECT_EQ(v.findings[1].field, "cache");
  EXPECT_EQ(v.findings[2].message, 1u);
  EXPECT_EQ(v.findings[2].field, "tool_calls[0].function.extra");

  std::string sent = write_json(r);
  EXPECT_EQ(sent.find(kGh), std::string::npos);
  EXPECT_EQ(sent.find(kAws), std::string::npos);
  EXPECT_NE(sent.find(R"("metadata":{"note":"[REDACTED:github-token#1]"})"), std::string::npos)
      << sent;
  EXPECT_NE(sent.find(R"("cache":"[REDACTED:aws-access-key#1]")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("user":"clean")"), std::string::npos) << sent;
  auto again = read_chat_request(sent, ReadOptions{.keep_unknown_members = true});
  ASSERT_TRUE(again.ok()) << sent;
}

}  // namespace
}  // namespace kestrane::guard
