// Multi-turn agent sessions replayed through the running proxy on every front,
// plain and streamed, with and without compression, with a secret the guard
// redacts and a screenshot the image pipeline resizes. On every turn each
// element the previous turn had (model, system prompt, each tool definition,
// each earlier message) must leave byte for byte as it left before, so that
// the remote prompt cache keeps matching; where the proxy relays the client's
// own bytes, nothing may change outside what it must change. The fake
// upstream bills each request as a prompt cache would, and the session's cost
// through the proxy is set beside its cost sent direct.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/server/proxy_fixture.hpp"
#include "json/codec.hpp"
#include "json/span_walk.hpp"
#include "images/image_pipeline.hpp"
#include "metrics/pricing.hpp"
#include "support/image_corpus.hpp"
#include "support/prompt_cache.hpp"

namespace kestrane::testing {
namespace {

constexpr std::string_view kSecret = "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";
// Every note of what a shortened tool output left out says so.
constexpr std::string_view kOmitted = " omitted";

enum class Front { Chat, Messages, Responses };

std::string_view front_name(Front f) {
  return f == Front::Chat ? "chat" : f == Front::Messages ? "messages" : "responses";
}

// ---- the session, independent of the front ----------------------------------

struct Element {
  enum class Kind { User, UserImage, Assistant, ToolCall, ToolOutput } kind;
  std::string text = {};  // user or assistant text, tool output; the tool name of a call
  std::string id = {};    // tool call id
  bool as_parts = false;  // a tool output sent as a list of text parts
};

std::string lit(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string file_text(int lines, std::string_view first = "") {
  std::string text(first);
  for (int i = 1; i <= lines; ++i) {
    text += fmt::format("    auto value_{} = compute(\"{}\", {});  // step {}\n", i, i, i * 7, i);
  }
  return text;
}

std::string listing_text(int entries) {
  std::string text;
  for (int i = 1; i <= entries; ++i) text += fmt::format("src/module_{}/unit_{}.cpp\n", i % 17, i);
  return text;
}

std::string diff_text(int hunks) {
  std::string text = "diff --git a/src/build.cpp b/src/build.cpp\n--- a/src/build.cpp\n+++ b/src/build.cpp\n";
  for (int h = 0; h < hunks; ++h) {
    text += fmt::format("@@ -{},3 +{},3 @@\n context {}\n-old line {}\n+new line {}\n", h * 20 + 1, h * 20 + 1, h, h, h);
  }
  return text;
}

std::string system_prompt() {
  std::string text = "You are a coding agent working in a C++ repository.\n";
  for (int i = 0; i < 120; ++i) text += fmt::format("Rule {}: keep changes small, explain them, run the tests.\n", i);
  return text;
}

struct Tool {
  std::string name;
  std::string description;
  std::string schema;
};

const std::vector<Tool>& tools() {
  static const std::vector<Tool> all{
      {"read_file", "Reads a file of the workspace, optionally from an offset.",
       R"({"type":"object","properties":{"path":{"type":"string"},"offset":{"type":"integer"}},"required":["path"]})"},
      {"list_files", "Lists the files below a directory.",
       R"({"type":"object","properties":{"path":{"type":"string"}}})"},
      {"git_diff", "Shows the working tree's changes.", R"({"type":"object","properties":{}})"},
  };
  return all;
}

// What each turn adds, in order.
std::vector<std::vector<Element>> session() {
  using K = Element::Kind;
  return {
      {{K::User, "Explain the design of the build system and why the release build fails."}},
      {{K::ToolCall, "read_file", "call_1"}, {K::ToolOutput, file_text(370), "call_1"}},
      {{K::ToolCall, "list_files", "call_2"}, {K::ToolOutput, listing_text(300), "call_2", true}},
      {{K::Assistant, "The build has three stages; the log would tell which one fails."},
       {K::User, "Here is the log of the failing run, token " + std::string(kSecret) + " included:\n" +
                     file_text(60)}},
      {{K::ToolCall, "git_diff", "call_3"}, {K::ToolOutput, diff_text(25), "call_3"}},
      {{K::UserImage, "This screenshot shows the failing step."}},
      {{K::ToolCall, "read_file", "call_4"},
       {K::ToolOutput, file_text(120, "export GITHUB_TOKEN=" + std::string(kSecret) + "\n"), "call_4", true}},
      {{K::ToolCall, "read_file", "call_5"}, {K::ToolOutput, file_text(12), "call_5"}},
  };
}

const std::string& screenshot_base64() {
  static const std::string b64 = images::base64_encode(screenshot_png(1600, 1000));
  return b64;
}

// ---- the client: each front's body, written the way its agent writes it ------

struct Model {
  std::string_view name;
  UsageStyle style;
};

Model model_of(Front front) {
  if (front == Front::Messages) return {"claude-sonnet-4-5", UsageStyle::CacheExcluded};
  return {"gpt-5-codex", UsageStyle::CacheIncluded};
}

std::string chat_element(const Element& e) {
  using K = Element::Kind;
  switch (e.kind) {
    case K::User:
      return R"({"role":"user","content":)" + lit(e.text) + "}";
    case K::UserImage:
      return R"({"role":"user","content":[{"type":"text","text":)" + lit(e.text) +
             R"(},{"type":"image_url","image_url":{"url":"data:image/png;base64,)" + screenshot_base64() + R"("}}]})";
    case K::Assistant:
      return R"({"role":"assistant","content":)" + lit(e.text) + "}";
    case K::ToolCall:
      return R"({"role":"assistant","content":null,"tool_calls":[{"id":)" + lit(e.id) +
             R"(,"type":"function","function":{"name":)" + lit(e.text) + R"(,"arguments":"{\"path\":\"src\"}"}}]})";
    case K::ToolOutput:
      return R"({"role":"tool","tool_call_id":)" + lit(e.id) + R"(,"content":)" +
             (e.as_parts ? R"([{"type":"text","text":)" + lit(e.text) + "}]" : lit(e.text)) + "}";
  }
  return {};
}

std::string messages_element(const Element& e) {
  using K = Element::Kind;
  switch (e.kind) {
    case K::User:
      return R"({"role":"user","content":)" + lit(e.text) + "}";
    case K::UserImage:
      return R"({"role":"user","content":[{"type":"text","text":)" + lit(e.text) +
             R"(},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
             screenshot_base64() + R"("}}]})";
    case K::Assistant:
      return R"({"role":"assistant","content":[{"type":"text","text":)" + lit(e.text) + "}]}";
    case K::ToolCall:
      return R"({"role":"assistant","content":[{"type":"tool_use","id":)" + lit(e.id) + R"(,"name":)" +
             lit(e.text) + R"(,"input":{"path":"src"}}]})";
    case K::ToolOutput:
      return R"({"role":"user","content":[{"type":"tool_result","tool_use_id":)" + lit(e.id) + R"(,"content":)" +
             (e.as_parts ? R"([{"type":"text","text":)" + lit(e.text) + "}]" : lit(e.text)) + "}]}";
  }
  return {};
}

std::string responses_element(const Element& e) {
  using K = Element::Kind;
  switch (e.kind) {
    case K::User:
      return R"({"role":"user","content":)" + lit(e.text) + "}";
    case K::UserImage:
      return R"({"role":"user","content":[{"type":"input_text","text":)" + lit(e.text) +
             R"(},{"type":"input_image","image_url":"data:image/png;base64,)" + screenshot_base64() + R"("}]})";
    case K::Assistant:
      return R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":)" + lit(e.text) +
             "}]}";
    case K::ToolCall:
      return R"({"type":"function_call","call_id":)" + lit(e.id) + R"(,"name":)" + lit(e.text) +
             R"(,"arguments":"{\"path\":\"src\"}"})";
    case K::ToolOutput:
      return R"({"type":"function_call_output","call_id":)" + lit(e.id) + R"(,"output":)" +
             (e.as_parts ? R"([{"type":"input_text","text":)" + lit(e.text) + "}]" : lit(e.text)) + "}";
  }
  return {};
}

// The whole conversation so far, with a little of the client's own layout
// (spaces after some colons) that a relay of its bytes keeps.
std::string client_body(Front front, bool stream, const std::vector<Element>& conversation) {
  std::string items;
  for (const Element& e : conversation) {
    if (!items.empty()) items += ",";
    items += front == Front::Chat       ? chat_element(e)
             : front == Front::Messages ? messages_element(e)
                                        : responses_element(e);
  }
  std::string tool_list;
  for (const Tool& t : tools()) {
    if (!tool_list.empty()) tool_list += ",";
    if (front == Front::Chat) {
      tool_list += R"({"type":"function","function":{"name":)" + lit(t.name) + R"(,"description":)" +
                   lit(t.description) + R"(,"parameters":)" + t.schema + "}}";
    } else if (front == Front::Messages) {
      tool_list += R"({"name":)" + lit(t.name) + R"(,"description":)" + lit(t.description) +
                   R"(,"input_schema":)" + t.schema + "}";
    } else {
      tool_list += R"({"type":"function","name":)" + lit(t.name) + R"(,"description":)" + lit(t.description) +
                   R"(,"parameters":)" + t.schema + "}";
    }
  }
  const std::string model = lit(model_of(front).name);
  const std::string streamed = stream ? R"(, "stream": true)" : "";
  switch (front) {
    case Front::Chat:
      return R"({"model": )" + model + R"(,"messages":[{"role":"system","content":)" + lit(system_prompt()) +
             "}," + items + R"(],"tools":[)" + tool_list + "]" + streamed + "}";
    case Front::Messages:
      return R"({"model": )" + model + R"(,"max_tokens": 4096,"system":)" + lit(system_prompt()) +
             R"(,"tools":[)" + tool_list + R"(],"messages":[)" + items + "]" + streamed + "}";
    case Front::Responses:
      return R"({"model": )" + model + R"(,"instructions":)" + lit(system_prompt()) + R"(,"tools":[)" +
             tool_list + R"(],"input":[)" + items + R"(],"store": false)" + streamed + "}";
  }
  return {};
}

// ---- the fake upstream's answers, with the cache model's usage ----------------

std::string sse(std::string_view name, const std::string& data) {
  return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
}

constexpr std::uint64_t kOutputTokens = 40;

FakeReply answer(Front front, bool stream, const TokenUsage& u) {
  switch (front) {
    case Front::Chat: {
      const std::string usage = fmt::format(
          R"({{"prompt_tokens":{},"completion_tokens":{},"prompt_tokens_details":{{"cached_tokens":{}}}}})",
          u.input, u.output, u.cache_read);
      if (!stream) {
        return FakeReply::json(200, R"({"id":"c","object":"chat.completion","choices":[{"index":0,)"
                                    R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":)" +
                                        usage + "}");
      }
      return FakeReply::stream({{"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"}}]}\n\n"},
                                {"data: {\"choices\":[],\"usage\":" + usage + "}\n\n"},
                                {"data: [DONE]\n\n"}});
    }
    case Front::Messages: {
      if (!stream) {
        return FakeReply::json(
            200, fmt::format(R"({{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
                             R"("content":[{{"type":"text","text":"ok"}}],"stop_reason":"end_turn","stop_sequence":null,)"
                             R"("usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{}}}}})",
                             u.input, u.cache_write, u.cache_read, u.output));
      }
      return FakeReply::stream(
          {{sse("message_start",
                fmt::format(R"({{"type":"message_start","message":{{"id":"msg_1","type":"message","role":"assistant",)"
                            R"("model":"claude-sonnet-4-5","content":[],"usage":{{"input_tokens":{},)"
                            R"("cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":1}}}}}})",
                            u.input, u.cache_write, u.cache_read))},
           {sse("content_block_start",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
            sse("content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})") +
            sse("content_block_stop", R"({"type":"content_block_stop","index":0})")},
           {sse("message_delta",
                fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"end_turn"}},"usage":{{"output_tokens":{}}}}})",
                            u.output)) +
            sse("message_stop", R"({"type":"message_stop"})")}});
    }
    case Front::Responses: {
      const std::string response = fmt::format(
          R"({{"id":"resp_1","object":"response","status":"completed","output":[{{"type":"message","role":"assistant",)"
          R"("content":[{{"type":"output_text","text":"ok"}}]}}],"usage":{{"input_tokens":{},)"
          R"("input_tokens_details":{{"cached_tokens":{}}},"output_tokens":{},"total_tokens":{}}}}})",
          u.input, u.cache_read, u.output, u.input + u.output);
      if (!stream) return FakeReply::json(200, response);
      return FakeReply::stream(
          {{sse("response.created",
                R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","status":"in_progress"}})")},
           {sse("response.output_text.delta",
                R"({"type":"response.output_text.delta","sequence_number":1,"delta":"ok"})")},
           {sse("response.completed",
                R"({"type":"response.completed","sequence_number":2,"response":)" + response + "}")}});
    }
  }
  return FakeReply::json(500, "{}");
}

// ---- reading what left --------------------------------------------------------

// The elements of a body: the model, the system prompt and each tool
// definition and message (by member name and index), as their bytes.
struct Elements {
  std::map<std::string, std::string> members;               // "model", "system", "instructions"
  std::map<std::string, std::vector<std::string>> lists;    // "tools", "messages", "input"
};

class ElementReader : public json::Visitor {
 public:
  ElementReader(std::string_view body, Elements& out) : body_(body), out_(out) {}
  bool close(const json::Path& path, json::Kind, json::Span span) override {
    take(path, span);
    return true;
  }
  bool scalar(const json::Path& path, json::Kind, json::Span span, bool) override {
    take(path, span);
    return true;
  }

 private:
  void take(const json::Path& path, json::Span span) {
    const std::string_view top = path.key(0);
    if (path.depth() == 1 && (top == "model" || top == "system" || top == "instructions")) {
      out_.members[std::string(top)] = std::string(span.of(body_));
    }
    if (path.depth() == 2 && path[1].in_array && (top == "tools" || top == "messages" || top == "input")) {
      out_.lists[std::string(top)].push_back(std::string(span.of(body_)));
    }
  }
  std::string_view body_;
  Elements& out_;
};

Elements elements_of(std::string_view body) {
  Elements out;
  ElementReader reader(body, out);
  EXPECT_FALSE(json::walk(body, reader).has_value()) << body.substr(0, 200);
  return out;
}

// Every scalar of a body with its place, in order.
struct Leaf {
  std::string path;
  json::Span span;
};

class LeafReader : public json::Visitor {
 public:
  explicit LeafReader(std::vector<Leaf>& out) : out_(out) {}
  bool scalar(const json::Path& path, json::Kind, json::Span span, bool) override {
    out_.push_back(Leaf{path.dotted(), span});
    return true;
  }

 private:
  std::vector<Leaf>& out_;
};

std::vector<Leaf> leaves_of(std::string_view body) {
  std::vector<Leaf> out;
  LeafReader reader(out);
  EXPECT_FALSE(json::walk(body, reader).has_value());
  return out;
}

std::string decoded(std::string_view body, json::Span span) {
  const std::string_view literal = span.of(body);
  return literal.starts_with('"') ? json::decode_string(literal) : std::string(literal);
}

bool is_tool_output(const std::string& text) {
  for (const std::vector<Element>& turn : session()) {
    for (const Element& e : turn) {
      if (e.kind == Element::Kind::ToolOutput && e.text == text) return true;
    }
  }
  return false;
}

// What the proxy changed in a body it relays as received, leaf by leaf:
// everything between the leaves and every leaf not listed here must be as the
// client sent it. Returns the number of tool outputs it shortened.
std::size_t expect_only_needed_changes(std::string_view sent, std::string_view client, bool compression) {
  const std::vector<Leaf> a = leaves_of(client);
  const std::vector<Leaf> b = leaves_of(sent);
  EXPECT_EQ(a.size(), b.size());
  if (a.size() != b.size()) return 0;
  std::size_t shortened = 0;
  std::size_t a_at = 0;
  std::size_t b_at = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].path, b[i].path);
    // The bytes before this leaf (names, punctuation, white space).
    EXPECT_EQ(client.substr(a_at, a[i].span.begin - a_at), sent.substr(b_at, b[i].span.begin - b_at))
        << "before " << a[i].path;
    a_at = a[i].span.end;
    b_at = b[i].span.end;
    if (a[i].span.of(client) == b[i].span.of(sent)) continue;
    const std::string was = decoded(client, a[i].span);
    const std::string now = decoded(sent, b[i].span);
    const bool image = was.find(screenshot_base64().substr(0, 64)) != std::string::npos ||
                       (a[i].path.ends_with("media_type") && was == "image/png");
    const bool secret = was.find(kSecret) != std::string::npos;
    const bool cut = compression && is_tool_output(was) && now.find(kOmitted) != std::string::npos &&
                     was.find(kOmitted) == std::string::npos;
    EXPECT_TRUE(image || secret || cut) << "changed without a reason at " << a[i].path;
    if (secret) {
      EXPECT_NE(now.find("[REDACTED:github-token"), std::string::npos) << a[i].path;
    }
    if (cut) {
      ++shortened;
      // What is kept is the text's own beginning (redacted where it had the secret).
      const std::string kept = now.substr(0, now.rfind('\n', now.find(kOmitted)) + 1);
      if (!secret) {
        EXPECT_EQ(was.substr(0, kept.size()), kept) << a[i].path;
      }
    }
  }
  EXPECT_EQ(client.substr(a_at), sent.substr(b_at));
  return shortened;
}

// ---- the test -----------------------------------------------------------------

struct Variant {
  Front front;
  bool stream;
  bool compression;
};

std::string variant_text(const Variant& v) {
  return fmt::format("{}_{}_{}", front_name(v.front), v.stream ? "streamed" : "plain",
                     v.compression ? "compressed" : "whole");
}
std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return variant_text(info.param); }
void PrintTo(const Variant& v, std::ostream* os) { *os << variant_text(v); }

PricingConfig prices() {
  return PricingConfig{"USD",
                       {{"claude-sonnet-*", 3.00, 15.00, 0.30, 3.75}, {"gpt-5*", 1.25, 10.00, 0.125, std::nullopt}}};
}

class PrefixReplayTest : public ProxyTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(PrefixReplayTest, EveryEarlierElementLeavesAsItLeftOnTheTurnBefore) {
  const Variant v = GetParam();
  const Model model = model_of(v.front);
  PromptCacheModel upstream_cache;
  upstream_.set_handler([&](const RecordedRequest& r) {
    return answer(v.front, v.stream, reported_usage(upstream_cache.next(r.body), kOutputTokens, model.style));
  });
  start_proxy([&](Config& c) {
    c.messages.upstream_url = upstream_.url();
    c.routing.fast_local_intents.clear();
    c.routing.local_only_intents.clear();
    c.routing.auxiliary_to_local = false;
    c.routing.remote_only_intents = {"SHELL", "SIMPLE_CODE", "DEBUG",  "ARCHITECTURE", "EXPLORATION",
                                     "REVIEW", "META",        "VISION", "UNKNOWN"};
    c.text_compression.enabled = v.compression;
    c.pricing = prices();
  });
  const std::string path = v.front == Front::Chat       ? "/v1/chat/completions"
                           : v.front == Front::Messages ? "/v1/messages"
                                                        : "/v1/responses";
  const std::vector<std::string> headers =
      v.front == Front::Messages
          ? std::vector<std::string>{"x-api-key: sk-ant-replay-0042", "anthropic-version: 2023-06-01"}
          : std::vector<std::string>{"Authorization: Bearer sk-replay-0042"};
  const std::string list = v.front == Front::Chat ? "messages" : v.front == Front::Messages ? "messages" : "input";
  // Tool outputs are shortened wherever the proxy forwards them.
  const bool compresses = v.compression;

  PromptCacheModel direct_cache;
  const metrics::Pricing pricing(prices());
  double direct_cost = 0;
  std::vector<Element> conversation;
  std::optional<Elements> before;
  std::size_t shortened_last = 0;
  std::size_t turn = 0;
  for (const std::vector<Element>& added : session()) {
    ++turn;
    SCOPED_TRACE(fmt::format("turn {}", turn));
    conversation.insert(conversation.end(), added.begin(), added.end());
    const std::string body = client_body(v.front, v.stream, conversation);
    const std::optional<double> direct =
        pricing.cost(model.name, reported_usage(direct_cache.next(body), kOutputTokens, model.style));
    ASSERT_TRUE(direct.has_value());
    direct_cost += *direct;

    CurlReply reply = perform(json_post(url(path), body, headers));
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(upstream_.request_count(), turn) << "every turn goes to the remote API";
    const std::string sent = upstream_.requests().back().body;
    EXPECT_EQ(sent.find(kSecret), std::string::npos) << "the secret left the machine";
    EXPECT_EQ(sent.find(screenshot_base64().substr(0, 256)), std::string::npos) << "the screenshot left unprocessed";
    if (v.front != Front::Chat) shortened_last = expect_only_needed_changes(sent, body, v.compression);

    Elements now = elements_of(sent);
    ASSERT_EQ(now.lists[list].size(), conversation.size() + (v.front == Front::Chat ? 1 : 0));
    ASSERT_EQ(now.lists["tools"].size(), tools().size());
    if (before) {
      for (const auto& [name, bytes] : before->members) EXPECT_EQ(now.members[name], bytes) << name;
      for (const auto& [name, items] : before->lists) {
        for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(now.lists[name][i], items[i]) << name << "." << i;
      }
    }
    before = std::move(now);
  }

  // What was shortened carries its note; without compression nothing is.
  const std::string last = upstream_.requests().back().body;
  EXPECT_EQ(last.find(kOmitted) != std::string::npos, compresses);
  if (v.front != Front::Chat) {
    EXPECT_EQ(shortened_last, compresses ? 4u : 0u);
  }

  // The input kept from leaving, per request: the shortened tool outputs and
  // the resized screenshot on each turn that sends them.
  auto doc = read_json_value(stats());
  ASSERT_TRUE(doc.ok());
  const JsonValue* cost = doc->find("cost");
  ASSERT_NE(cost, nullptr);
  const JsonValue* saved = cost->find("saved_tokens_estimated");
  ASSERT_NE(saved, nullptr);
  const auto count = [&](std::string_view reason) {
    const auto* n = std::get_if<std::uint64_t>(&saved->find(reason)->variant());
    return n == nullptr ? 0 : *n;
  };
  EXPECT_EQ(count("compression") > 0, compresses);
  // 1600×1000 resized to 1024×640: 2134 tokens less 874, on each of three turns.
  EXPECT_EQ(count("images"), 3u * (2134 - 874));

  // Each request's record says the same, entry by entry, marked as estimates.
  std::map<std::string, std::uint64_t> recorded;
  const JsonArray* records = nullptr;
  std::optional<JsonValue> recent;
  for (int i = 0; i < 300; ++i) {  // a stream's record is published when it ends
    CurlCall call;
    call.method = "GET";
    call.url = url("/requests");
    auto read = read_json_value(perform(call).body);
    ASSERT_TRUE(read.ok());
    recent = std::move(read).value();
    records = recent->find("requests") != nullptr ? recent->find("requests")->as_array() : nullptr;
    if (records != nullptr && records->size() >= turn) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(records->size(), turn);
  for (const JsonValue& record : *records) {
    const JsonValue* entries = record.find("saved_tokens");
    ASSERT_NE(entries, nullptr);
    ASSERT_TRUE(entries->is_array());
    for (const JsonValue& entry : *entries->as_array()) {
      EXPECT_EQ(entry.find("estimated") != nullptr ? *entry.find("estimated") : JsonValue(), JsonValue(true));
      const auto* tokens = std::get_if<std::uint64_t>(&entry.find("tokens")->variant());
      ASSERT_NE(tokens, nullptr);
      recorded[*entry.find("reason")->as_string()] += *tokens;
    }
  }
  EXPECT_EQ(recorded["compression"], count("compression"));
  EXPECT_EQ(recorded["images"], count("images"));

  const JsonValue* total = cost->find("total");
  ASSERT_NE(total, nullptr);
  const auto* proxied = std::get_if<double>(&total->variant());
  ASSERT_NE(proxied, nullptr) << "no cost recorded";
  // Kept prefixes keep the cache warm: through the proxy, never dearer than direct.
  EXPECT_LE(*proxied, direct_cost);
  RecordProperty("cost_direct", fmt::format("{:.6f}", direct_cost));
  RecordProperty("cost_proxied", fmt::format("{:.6f}", *proxied));
  std::printf("[cost] %s: direct %.6f, through the proxy %.6f USD\n", variant_text(v).c_str(), direct_cost,
              *proxied);
}

// A token count is sent as the request would be, shortened alike, but saves
// nothing: no request is billed.
TEST_F(ProxyTest, ATokenCountIsShortenedLikeItsRequestAndSavesNothing) {
  upstream_.set_handler([](const RecordedRequest&) { return FakeReply::json(200, R"({"input_tokens":9})"); });
  start_proxy([&](Config& c) {
    c.messages.upstream_url = upstream_.url();
    c.text_compression.enabled = true;
  });
  const std::vector<Element> conversation{{Element::Kind::User, "Read the build file."},
                                          {Element::Kind::ToolCall, "read_file", "call_1"},
                                          {Element::Kind::ToolOutput, file_text(370), "call_1"}};
  const std::string body = client_body(Front::Messages, false, conversation);
  CurlReply reply = perform(json_post(url("/v1/messages/count_tokens"), body,
                                      {"x-api-key: sk-ant-replay-0042", "anthropic-version: 2023-06-01"}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(upstream_.request_count(), 1u);
  const std::string sent = upstream_.requests().back().body;
  EXPECT_EQ(expect_only_needed_changes(sent, body, true), 1u);
  auto doc = read_json_value(stats());
  ASSERT_TRUE(doc.ok());
  const JsonValue* saved = doc->find("cost") != nullptr ? doc->find("cost")->find("saved_tokens_estimated") : nullptr;
  ASSERT_NE(saved, nullptr);
  const auto* compression = std::get_if<std::uint64_t>(&saved->find("compression")->variant());
  ASSERT_NE(compression, nullptr);
  EXPECT_EQ(*compression, 0u);
}

std::vector<Variant> variants() {
  std::vector<Variant> out;
  for (Front front : {Front::Chat, Front::Messages, Front::Responses}) {
    for (bool stream : {false, true}) {
      for (bool compression : {false, true}) out.push_back({front, stream, compression});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(FrontsAndVariants, PrefixReplayTest, ::testing::ValuesIn(variants()), variant_name);

}  // namespace
}  // namespace kestrane::testing
