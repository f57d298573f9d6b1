// Through the real listener: the context the local server reports reaches
// /ready, agents' reminder blocks do not route a turn, and every routed
// request's record says why it went where it went.
#include <gtest/gtest.h>

#include <thread>

#include "integration/server/proxy_fixture.hpp"
#include "json/codec.hpp"

namespace kestrane::testing {
namespace {

// Adds two pollers and a scripted local server to ProxyTest. Each test installs a local_ handler
// before start_proxy, since the proxy may query the local server from the moment it starts. The
// pollers then read /ready or /requests over HTTP until the awaited state shows, because the
// context lookup and the request records are not tied to a reply the test can wait on.
class RoutingReasonsTest : public ProxyTest {
 protected:
  // /ready's "context" once its source starts with `source` (bounded wait).
  std::pair<std::uint64_t, std::string> ready_context(std::string_view source) {
    // Keeps the last complete pair seen, so on a time-out the caller's EXPECT_EQ prints what
    // /ready really reported. It stays {0, ""} if no reply ever carried both fields.
    std::pair<std::uint64_t, std::string> seen;
    // 300 tries with 10 ms between them give about 3 seconds, plus the time of the requests.
    for (int i = 0; i < 300; ++i) {
      auto doc = read_json_value(get("/ready").body);
      if (doc.ok()) {
        if (const JsonValue* context = doc->find("context")) {
          const JsonValue* t = context->find("tokens");
          const JsonValue* f = context->find("source");
          const auto* tokens = t == nullptr ? nullptr : std::get_if<std::uint64_t>(&t->variant());
          const auto* from = f == nullptr ? nullptr : f->as_string();
          // Both fields must be present and of the expected type. A token count not held as
          // std::uint64_t counts as missing and the poll goes on.
          if (tokens != nullptr && from != nullptr) seen = {*tokens, *from};
          if (seen.second.starts_with(source)) break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

  // An empty `props` or `models` makes that endpoint answer 404, which is how a test picks the one
  // source the proxy can learn the context from. Other requests, chat completions included, get
  // local_default's reply.
  static FakeReply local_with(const RecordedRequest& r, std::string_view props, std::string_view models) {
    if (r.method == "GET" && r.target == "/props") {
      return props.empty() ? FakeReply::json(404, "{}") : FakeReply::json(200, std::string(props));
    }
    if (r.method == "GET" && r.target == "/v1/models") {
      return models.empty() ? FakeReply::json(404, "{}") : FakeReply::json(200, std::string(models));
    }
    return local_default(r);
  }

  // The reason of the newest /requests record, once there are `count`.
  std::string newest_reason(std::size_t count) {
    for (int i = 0; i < 300; ++i) {
      auto doc = read_json_value(get("/requests").body);
      if (doc.ok()) {
        const JsonValue* requests = doc->find("requests");
        const JsonArray* list = requests == nullptr ? nullptr : requests->as_array();
        if (list != nullptr && list->size() >= count) {
          const JsonValue* reason = list->front().find("reason");
          return reason != nullptr && reason->as_string() != nullptr ? *reason->as_string() : "";
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "(no record)";
  }
};

TEST_F(RoutingReasonsTest, ReadyNamesTheContextTheLocalServerReports) {
  local_.set_handler([](const RecordedRequest& r) {
    return local_with(r, R"({"default_generation_settings":{"n_ctx":32768},"total_slots":1})", "");
  });
  start_proxy([](Config& c) { c.llm.context_from_server = true; });
  const auto [tokens, source] = ready_context("GET ");
  EXPECT_EQ(tokens, 32768u);
  EXPECT_EQ(source, "GET " + local_.url("/props") + " n_ctx");
}

// /props answers 404 here, so the size can only come from max_model_len in the models list.
TEST_F(RoutingReasonsTest, ContextFromTheModelsList) {
  local_.set_handler([](const RecordedRequest& r) {
    return local_with(r, "", R"({"object":"list","data":[{"id":"m","max_model_len":16384}]})");
  });
  start_proxy([](Config& c) { c.llm.context_from_server = true; });
  const auto [tokens, source] = ready_context("GET ");
  EXPECT_EQ(tokens, 16384u);
  EXPECT_EQ(source, "GET " + local_.url("/v1/models") + " max_model_len");
  bool logged = false;
  for (const std::string& line : capture_.messages(log::Level::Info, "kestrane")) {
    logged = logged || line.starts_with("Local model context: 16384 tokens, reported by the local server");
  }
  EXPECT_TRUE(logged);
}

TEST_F(RoutingReasonsTest, WithoutAReportTheConfiguredContextHolds) {
  // The models list answers, but its entry has no max_model_len, and /props is 404, so neither
  // source gives a size.
  local_.set_handler([](const RecordedRequest& r) { return local_with(r, "", R"({"data":[{"id":"m"}]})"); });
  start_proxy([](Config& c) {
    c.llm.max_context = 4096;
    c.llm.context_from_server = true;
  });
  // Wait for the check to have answered, then for the lookup to have ended.
  for (int i = 0; i < 300 && local_.request_count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto [tokens, source] = ready_context("llm.max-context");
  EXPECT_EQ(tokens, 4096u);
  EXPECT_EQ(source, "llm.max-context");
}

// Builds one user message whose content is an array with a text part for each string, so a
// reminder and the user's words stay separate blocks. {"a", "b"} gives
// [{"type":"text","text":"a"},{"type":"text","text":"b"}]. The closing "]}]}" ends the content,
// the message, the message list and the body.
std::string chat_parts(std::string_view model, std::vector<std::string> texts) {
  std::string body = R"({"model":)";
  append_json_string(body, model);
  body += R"(,"messages":[{"role":"user","content":[)";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) body += ",";
    body += R"({"type":"text","text":)";
    append_json_string(body, texts[i]);
    body += "}";
  }
  return body + "]}]}";
}

TEST_F(RoutingReasonsTest, ReminderBlocksDoNotRouteAndEveryRecordSaysWhy) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, R"({"id":"u","usage":{"prompt_tokens":1,"completion_tokens":1}})");
  });
  local_.set_handler([](const RecordedRequest& r) { return local_with(r, "", ""); });
  start_proxy();
  const std::string reminder =
      "<system-reminder>\n# Environment\nShell: bash\nRun any Python script with `uv run`.\n</system-reminder>";

  // The read-a-file task: only the reminder names a shell command.
  CurlReply r = post_chat(chat_parts("claude-sonnet-4-5", {reminder, "read README.md and summarise it"}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(newest_reason(1), "pipeline UNKNOWN 0.30");

  // The user's own words ask for a listing: the local model answers.
  const std::size_t local_before = local_.request_count();
  r = post_chat(chat_parts("claude-sonnet-4-5", {reminder, "list the files in src"}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(local_.request_count(), local_before + 1);
  EXPECT_EQ(upstream_.request_count(), 1u);
  // Waits for two records, or the first request's reason could be read again.
  const std::string reason = newest_reason(2);
  // Only the start and the end are compared, which leaves the prompt's token count between them
  // free to change.
  EXPECT_TRUE(reason.starts_with("fast_local SHELL 0.80 keyword=list the; prompt ")) << reason;
  EXPECT_TRUE(reason.ends_with(" tokens ≤ budget 6,144")) << reason;
}

}  // namespace
}  // namespace kestrane::testing
