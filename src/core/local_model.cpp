// The call to the local model shared by every front, and when a request meant
// for it may go remote instead.
#include "core/local_model.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/background.hpp"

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

namespace {

// Sends one body to the local model; what it answered, or why nothing did.
boost::asio::awaitable<LocalReply> post_body(std::shared_ptr<const AppState> state,
                                             std::string body, std::string model) {
  const Config& config = state->config;
  metrics::LocalModelCheck* check = state->local_check.get();
  LocalReply reply;
  auto started = Clock::now();
  // The local model never receives the client's credential.
  http::ClientRequest post;
  post.url = config.llm.endpoint;
  post.body = std::move(body);
  const std::size_t request_bytes = post.body.size();
  auto sent = co_await state->client->post(std::move(post));
  if (!sent.ok()) {
    const ClientError& e = sent.error();
    reply.error = Error::llm("Failed to call local model: " + e.display());
    if (co_await http::client_gone()) co_return reply;
    metrics::registry().failed(metrics::Peer::Local);
    log::error(kTarget, "Local model failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
               model, seconds_since(started), flag(e.is_connect()), flag(e.is_timeout()),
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

// The body of a local stream whose answer was slow to begin: the client has
// its head already and gets the front's keep-alive from the relay while the
// local model reads the prompt; the local model's events follow when they
// come. A call that fails after all ends the stream with the front's error
// event (its status can no longer be sent).
class DeferredLocalBody : public http::BodyStream {
 public:
  explicit DeferredLocalBody(Background<LocalReply> pending) : pending_(std::move(pending)) {}

  boost::asio::awaitable<http::StreamItem> next() override {
    if (!body_) {
      // Bounded by the call's own time limit (llm.timeout-secs).
      for (;;) {
        const bool ended = co_await pending_.wait_for(std::chrono::minutes(10));
        if (ended) break;
        if (co_await http::client_gone()) {
          co_return http::StreamItem(ClientError(ClientError::Kind::Other, "the client went away"));
        }
      }
      std::optional<LocalReply> reply = pending_.take();
      if (!reply || reply->kind != LocalReply::Kind::Answered || !reply->response) {
        std::string message = reply && reply->error ? reply->error->message()
                                                    : std::string("Failed to call local model");
        co_return http::StreamItem(ClientError(ClientError::Kind::Connect, std::move(message)));
      }
      http::ClientResponse& response = *reply->response;
      if (response.status < 200 || response.status > 299) {
        log::error(kTarget, "Local model answered {} after the stream's head was sent",
                   http::status_text(response.status));
        co_return http::StreamItem(ClientError(
            ClientError::Kind::Other, "the local model answered " + http::status_text(response.status)));
      }
      body_ = std::move(response.body);
    }
    co_return co_await body_->next();
  }

 private:
  Background<LocalReply> pending_;
  std::unique_ptr<http::BodyStream> body_;
};

}  // namespace

boost::asio::awaitable<LocalReply> post_to_local(std::shared_ptr<const AppState> state,
                                                 const ChatCompletionRequest& request) {
  const Config& config = state->config;
  metrics::LocalModelCheck* check = state->local_check.get();
  if (check != nullptr && check->known_down()) {
    LocalReply reply;
    reply.kind = LocalReply::Kind::Unreachable;
    reply.error = Error::llm("Failed to call local model: nothing answers at " + config.llm.endpoint);
    co_return reply;
  }
  std::string body = write_json(request);
  const std::uint64_t keepalive = config.llm.keepalive_secs;
  if (!request.stream || keepalive == 0) {
    co_return co_await post_body(state, std::move(body), request.model);
  }
  // A stream waits for the answer's head only as long as the client may go
  // without a byte; past that it gets a head of its own and keep-alives.
  const std::size_t request_bytes = body.size();
  Background<LocalReply> pending(co_await boost::asio::this_coro::executor,
                                 post_body(state, std::move(body), request.model));
  const bool answered = co_await pending.wait_for(std::chrono::seconds(keepalive));
  if (answered) {
    std::optional<LocalReply> reply = pending.take();
    if (reply) co_return std::move(*reply);
    LocalReply failed;
    failed.error = Error::llm("Failed to call local model");
    co_return failed;
  }
  LocalReply reply;
  if (co_await http::client_gone()) {
    reply.error = Error::llm("Failed to call local model: the client went away");
    co_return reply;
  }
  reply.kind = LocalReply::Kind::Answered;
  reply.request_bytes = request_bytes;
  http::ClientResponse& response = reply.response.emplace();
  response.status = 200;
  response.headers.push_back({"content-type", "text/event-stream"});
  response.body = std::make_unique<DeferredLocalBody>(std::move(pending));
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
