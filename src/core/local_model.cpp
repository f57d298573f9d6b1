// The call to the local model shared by every front, and when a request meant
// for it may go remote instead.
#include "core/local_model.hpp"

#include "json/span_walk.hpp"


#include "error/client_error.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "server/app_state.hpp"
#include "core/request_trace.hpp"
#include "core/timing.hpp"

namespace kestrane {

namespace {
constexpr std::string_view kTarget = "kestrane::server";
const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

boost::asio::awaitable<LocalReply> post_to_local(std::shared_ptr<const AppState> state,
                                                 const ChatCompletionRequest& request) {
  const Config& config = state->config;
  metrics::LocalModelCheck* check = state->local_check.get();
  LocalReply reply;
  if (check != nullptr && check->known_down()) {
    reply.kind = LocalReply::Kind::Unreachable;
    reply.error = Error::llm("Failed to call local model: nothing answers at " + config.llm.endpoint);
    co_return reply;
  }

  auto started = Clock::now();
  // The local model never receives the client's credential.
  http::ClientRequest post;
  post.url = config.llm.endpoint;
  post.body = write_json(request);
  const std::size_t request_bytes = post.body.size();
  auto sent = co_await state->client->post(std::move(post));
  if (!sent.ok()) {
    const ClientError& e = sent.error();
    reply.error = Error::llm("Failed to call local model: " + e.display());
    if (co_await http::client_gone()) co_return reply;
    metrics::registry().failed(metrics::Peer::Local);
    log::error(kTarget, "Local model failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
               request.model, seconds_since(started), flag(e.is_connect()), flag(e.is_timeout()),
               error_chain(e));
    // Nothing reached the local model when the connection itself failed.
    if (e.is_connect()) {
      reply.kind = LocalReply::Kind::Unreachable;
      if (check != nullptr) check->report_unreachable(e.display());
    }
    co_return reply;
  }
  if (check != nullptr) check->report_answered();
  reply.kind = LocalReply::Kind::Answered;
  reply.request_bytes = request_bytes;
  reply.response.emplace(std::move(sent).value());
  co_return reply;
}

bool may_fall_back_to_remote(const Config& config, const LocalPlan& plan) {
  return config.routing.local_unavailable_fallback_to_remote && !plan.must_stay_local;
}

Error local_unavailable_error(bool no_fit) {
  if (no_fit) {
    return Error::local_unavailable(
        "the conversation does not fit the local model's context (llm.max-context) with its last "
        "user message, and this request may not leave the machine (its intent is listed in "
        "routing.local-only-intents)");
  }
  return Error::local_unavailable(
      "the local model (llm.endpoint) is not reachable, and this request may not leave the "
      "machine (it names the local model, its intent is listed in routing.local-only-intents, "
      "or routing.local-unavailable-fallback-to-remote is false)");
}

Error refuse_local(const AppState& state, bool no_fit) {
  state.stats->update([](Stats& s) { s.record_local_miss(Stats::LocalMiss::Refused); });
  trace_path(metrics::RequestPath::Refused);
  return local_unavailable_error(no_fit);
}

void note_unreachable_fallback(const AppState& state) {
  if (state.local_check) state.local_check->note_fallback();
  state.stats->update([](Stats& s) { s.record_local_miss(Stats::LocalMiss::Unreachable); });
  trace_path(metrics::RequestPath::RemoteFallback);
}

void note_no_fit_fallback(const AppState& state) {
  state.stats->update([](Stats& s) { s.record_local_miss(Stats::LocalMiss::NoFit); });
  trace_path(metrics::RequestPath::RemoteFallback);
}

namespace {

// The ids of tool calls: strings at "...tool_calls.N.id".
class CallIds : public json::Visitor {
 public:
  CallIds(std::string_view text, ToolCallSides& sides) : text_(text), sides_(sides) {}
  bool scalar(const json::Path& path, json::Kind kind, json::Span span, bool) override {
    const std::size_t d = path.depth();
    if (kind != json::Kind::String || d < 3 || path.key(d - 1) != "id" || !path[d - 2].in_array ||
        path.key(d - 3) != "tool_calls") {
      return true;
    }
    sides_.remember(json::decode_string(span.of(text_)), Side::Local);
    return true;
  }

 private:
  std::string_view text_;
  ToolCallSides& sides_;
};

}  // namespace

void remember_local_calls(ToolCallSides& sides, std::string_view chat_json) {
  if (chat_json.find("tool_calls") == std::string_view::npos) return;
  CallIds ids(chat_json, sides);
  json::walk(chat_json, ids);
}

}  // namespace kestrane
