// Every way around the egress guard that was found, on each front where it
// applies: a planted token never reaches the remote API. On the Messages and
// Responses fronts the body that leaves is the client's with the token's
// string holding the placeholder, every other byte as sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/server/proxy_fixture.hpp"

namespace kestrane::testing {
namespace {

// A made-up token of the checksummed format (the format's published example).
constexpr std::string_view kToken = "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";
// The same token with its first letter written as a \u escape.
constexpr std::string_view kEscapedToken = "\\u0067hp_zQWBuTSOoRi4A9spHcVY5ncnsDkxkJ0mLq17";
constexpr std::string_view kPlaceholder = "[REDACTED:github-token#1]";

std::string with(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string deep_array(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

struct Evasion {
  std::string name;
  std::string path;  // the front
  std::string body;  // TOKEN and ESCAPED stand for the token
  int status = 200;  // 403: refused (a signed block)
};

class EvasionTest : public ProxyTest, public ::testing::WithParamInterface<Evasion> {};

TEST_P(EvasionTest, TheTokenNeverLeaves) {
  const Evasion& e = GetParam();
  upstream_.set_handler([](const RecordedRequest& r) {
    if (r.target.starts_with("/v1/messages")) {
      return FakeReply::json(200, R"({"id":"m","type":"message","role":"assistant","content":[],"usage":{"input_tokens":1,"output_tokens":1}})");
    }
    if (r.target.starts_with("/v1/responses")) {
      return FakeReply::json(200, R"({"id":"r","object":"response","output":[],"usage":{"input_tokens":1,"output_tokens":1}})");
    }
    return FakeReply::json(200, R"({"id":"c","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})");
  });
  start_proxy([this](Config& c) {
    c.messages.upstream_url = upstream_.url("");
    c.routing.fast_local_intents.clear();
    c.egress_guard.enabled = true;
    c.egress_guard.action = "redact";
  });
  const std::string body = with(with(e.body, "ESCAPED", kEscapedToken), "TOKEN", kToken);
  std::vector<std::string> headers = {std::string("Authorization: ") + kSecret,
                                      "anthropic-version: 2023-06-01"};
  // Chat requests go straight to the remote API, whatever their words.
  if (e.path == "/v1/chat/completions") headers.push_back("x-kestrane-bypass: true");
  CurlReply reply = perform(json_post(url(e.path), body, headers));
  ASSERT_EQ(reply.status, e.status) << reply.body;
  EXPECT_EQ(reply.body.find(kToken), std::string::npos);
  if (e.status != 200) {
    EXPECT_EQ(upstream_.request_count(), 0u);
    return;
  }
  ASSERT_EQ(upstream_.request_count(), 1u);
  const std::string sent = upstream_.requests()[0].body;
  EXPECT_EQ(sent.find(kToken.substr(4)), std::string::npos) << sent;
  if (e.path != "/v1/chat/completions") {
    // In place: the client's bytes, the token's string holding the placeholder.
    EXPECT_EQ(sent, with(with(e.body, "ESCAPED", kPlaceholder), "TOKEN", kPlaceholder));
  } else {
    EXPECT_NE(sent.find(kPlaceholder), std::string::npos) << sent;
  }
  for (const auto& r : capture_.records()) EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.message;
}

const std::string kMessagesHead = R"({"model":"claude-e","max_tokens":8,"messages":[{"role":"user","content":)";

INSTANTIATE_TEST_SUITE_P(
    Fronts, EvasionTest,
    ::testing::Values(
        Evasion{"messages_deep_tool_input", "/v1/messages",
                kMessagesHead + R"("hi"},{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"x","input":{"a":)" +
                    deep_array(50, R"("TOKEN")") + "}}]}]}"},
        Evasion{"messages_after_escaped_newline", "/v1/messages",
                kMessagesHead + R"([{"type":"tool_result","tool_use_id":"t","content":"line\nTOKEN"}]}]})"},
        Evasion{"messages_unicode_escape", "/v1/messages", kMessagesHead + R"("ESCAPED"}]})"},
        Evasion{"messages_member_given_twice", "/v1/messages",
                R"({"model":"claude-e","max_tokens":8,"system":"TOKEN","system":"be brief","messages":[{"role":"user","content":"hi"}]})"},
        Evasion{"messages_member_name", "/v1/messages",
                R"({"model":"claude-e","max_tokens":8,"metadata":{"TOKEN":1},"messages":[{"role":"user","content":"hi"}]})"},
        Evasion{"messages_unknown_block", "/v1/messages",
                kMessagesHead + R"([{"type":"future_block","payload":"TOKEN"}]}]})"},
        Evasion{"messages_tool_description", "/v1/messages",
                R"({"model":"claude-e","max_tokens":8,"tools":[{"name":"x","description":"use TOKEN","input_schema":{"type":"object"}}],"messages":[{"role":"user","content":"hi"}]})"},
        Evasion{"messages_text_document", "/v1/messages",
                kMessagesHead + R"([{"type":"document","source":{"type":"text","media_type":"text/plain","data":"TOKEN"}}]}]})"},
        Evasion{"messages_image_url", "/v1/messages",
                kMessagesHead + R"([{"type":"image","source":{"type":"url","url":"https://x.test/a.png?token=TOKEN"}}]}]})"},
        Evasion{"messages_system_role_in_messages", "/v1/messages",
                kMessagesHead + R"("hi"},{"role":"system","content":"key TOKEN"}]})"},
        Evasion{"messages_signed_thinking", "/v1/messages",
                kMessagesHead + R"("hi"},{"role":"assistant","content":[{"type":"thinking","thinking":"TOKEN","signature":"c2ln"}]}]})",
                403},
        Evasion{"responses_arguments_after_escaped_newline", "/v1/responses",
                R"({"model":"gpt-e","input":[{"type":"function_call","call_id":"c","name":"sh","arguments":"{\"cmd\":\"echo\\nTOKEN\"}"}]})"},
        Evasion{"responses_local_shell_call", "/v1/responses",
                R"({"model":"gpt-e","input":[{"type":"local_shell_call","call_id":"c","action":{"type":"exec","command":["bash","-c","TOKEN"],"env":{"GH":"TOKEN"}}}]})"},
        Evasion{"responses_reasoning_summary", "/v1/responses",
                R"({"model":"gpt-e","input":[{"type":"reasoning","id":"r","summary":[{"type":"summary_text","text":"TOKEN"}]}]})"},
        Evasion{"responses_tools_and_metadata", "/v1/responses",
                R"({"model":"gpt-e","input":"hi","tools":[{"type":"function","name":"x","description":"TOKEN"}],"metadata":{"k":"TOKEN"}})"},
        Evasion{"responses_url_encoded", "/v1/responses",
                R"({"model":"gpt-e","input":"see https://x.test/?q=a%20TOKEN"})"},
        Evasion{"responses_instructions_given_twice", "/v1/responses",
                R"({"model":"gpt-e","instructions":"TOKEN","instructions":"be brief","input":"hi"})"},
        Evasion{"chat_arguments_after_escaped_newline", "/v1/chat/completions",
                R"({"model":"gpt-e","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"sh","arguments":"{\"cmd\":\"echo\\nTOKEN\"}"}}]}]})"},
        Evasion{"chat_message_name", "/v1/chat/completions",
                R"({"model":"gpt-e","messages":[{"role":"user","name":"TOKEN","content":"hi"}]})"},
        Evasion{"chat_tool_description", "/v1/chat/completions",
                R"({"model":"gpt-e","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"x","description":"use TOKEN"}}]})"},
        Evasion{"chat_tool_parameters", "/v1/chat/completions",
                R"({"model":"gpt-e","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"x","parameters":{"type":"object","properties":{"key":{"type":"string","default":"TOKEN"}}}}}]})"},
        Evasion{"chat_tool_parameter_name", "/v1/chat/completions",
                R"({"model":"gpt-e","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"x","parameters":{"type":"object","properties":{"TOKEN":{"type":"string"}}}}}]})"},
        Evasion{"chat_image_link", "/v1/chat/completions",
                R"({"model":"gpt-e","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x.test/a.png?token=TOKEN"}}]}]})"},
        Evasion{"chat_unknown_part", "/v1/chat/completions",
                R"({"model":"gpt-e","messages":[{"role":"user","content":[{"type":"file","file":{"file_data":"note TOKEN"}}]}]})"},
        Evasion{"chat_url_encoded", "/v1/chat/completions",
                R"({"model":"gpt-e","messages":[{"role":"user","content":"explain the design of https://x.test/?q=a%0ATOKEN"}]})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrane::testing
