// The Responses API front: request checks, the egress guard over the
// Responses texts, and the relay to the remote API's "/responses".
#include "fronts/responses/responses_handler.hpp"


#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <span>
#include <cctype>
#include <random>
#include <utility>

#include "intent/fast_classifier.hpp"
#include "json/codec.hpp"
#include "error/client_error.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "responses/answer.hpp"
#include "responses/events.hpp"
#include "responses/request.hpp"
#include "core/chat_rules.hpp"
#include "core/body_guard.hpp"
#include "core/egress.hpp"
#include "core/header_policy.hpp"
#include "core/request_images.hpp"
#include "core/request_view.hpp"
#include "core/view_compression.hpp"
#include "core/local_route.hpp"
#include "core/probe.hpp"
#include "core/request_trace.hpp"
#include "fronts/responses/responses_local.hpp"

namespace kestrane {

namespace {

constexpr std::string_view kTarget = "kestrane::server";
using boost::asio::awaitable;

const char* flag(bool b) { return b ? "true" : "false"; }

// Keeps the question mark, so the result can be appended directly to a URL: "/v1/responses?a=1"
// gives "?a=1", and a target without a query gives an empty string.
std::string query_of(const http::Request& request) {
  std::size_t q = request.target.find('?');
  return q == std::string::npos ? std::string() : request.target.substr(q);
}

}  // namespace

http::Response responses_error(int status, std::string_view message, std::string_view code) {
  return http::Response::json(
      status, responses::error_body(message, responses::error_type_for_status(status), code));
}

// Falls back to the error's display text when its message is empty.
http::Response responses_error(const Error& error) {
  std::string code(error.code());
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return responses_error(error.http_status(), error.message().empty() ? error.display() : error.message(), code);
}

// Each thread seeds its own generator once, so no lock is needed. Two 64-bit numbers, each padded
// with zeros to 16 digits, make up the 32.
std::string new_response_id() {
  thread_local std::mt19937_64 random(std::random_device{}());
  return fmt::format("resp_{:016x}{:016x}", random(), random());
}

namespace {

// What the relay needs beyond the client's request: the model name for logs and statistics, the
// body to send after all edits, and whether a stream was asked for.
struct RemoteCall {
  std::string model;
  std::string body;
  bool stream = false;
};

// Posts the prepared body and answers in one of two ways: a successful stream is handed on unread,
// and anything else is read whole first. `request` is a reference, so the caller must keep it
// alive until this coroutine completes; only its target and headers are used, since its body may
// have been moved away.
awaitable<http::Response> relay_remote(std::shared_ptr<const AppState> state,
                                       const http::Request& request, RemoteCall call) {
  const Config& config = state->config;
  http::ClientRequest post;
  post.url = config.server.upstream_url + "/responses" + query_of(request);
  post.headers = upstream_headers(request.headers, Provider::OpenAI);
  post.body = std::move(call.body);
  // Taken before the post is moved into the client; the answer's metrics need the size later.
  const std::size_t request_bytes = post.body.size();
  metrics::registry().sent(request_bytes);
  auto started = Clock::now();
  auto sent = co_await state->client->post(std::move(post));
  if (!sent.ok()) {
    const ClientError& e = sent.error();
    // A call that failed because the client left is neither logged nor counted against the
    // upstream.
    if (!co_await http::client_gone()) {
      metrics::registry().failed(metrics::Peer::Upstream);
      log::error(kTarget,
                 "Responses upstream call failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 call.model, seconds_since(started), flag(e.is_connect()), flag(e.is_timeout()),
                 error_chain(e));
      // Only a failure to connect starts a probe; a timeout or a break after connecting does not.
      if (e.is_connect()) {
        probe_upstream(co_await boost::asio::this_coro::executor,
                       upstream_probe_target(config.server.upstream_url));
      }
    }
    // A timeout becomes 504 and every other failure to call becomes 502.
    co_return responses_error(e.is_timeout() ? 504 : 502, "Failed to call upstream: " + e.display(),
                              "upstream_error");
  }
  http::ClientResponse response = std::move(sent).value();
  http::Response reply;
  reply.status = response.status;
  // A stream request answered with, say, 429 is not treated as a stream: its error body is read
  // whole below and passed on with the upstream's status.
  const bool success = response.status >= 200 && response.status <= 299;
  reply.headers = reply_headers(response.headers, call.stream && success);
  if (call.stream && success) {
    metrics::registry().answered(metrics::Peer::Upstream, response.status);
    count_stream(*state->stats, false, call.model);
    // The reply returns before the events are read, so the stream object takes ownership of the
    // body and its own copies of the model name and prices. Its tokens can be known only as it
    // runs, so just the stream itself is counted here.
    reply.stream = make_relay_stream(std::move(response.body), call.model, state->stats, started,
                                     config.pricing);
    co_return reply;
  }
  auto body = co_await response.read_all();
  if (!body.ok()) {
    metrics::registry().failed(metrics::Peer::Upstream);
    co_return responses_error(502, "Failed to read upstream response: " + body.error().display(),
                              "upstream_error");
  }
  metrics::registry().answer(metrics::Path::Remote, metrics::Peer::Upstream, response.status,
                             Clock::now() - started, request_bytes, body.value().size());
  if (!call.stream) {
    // There are two layers of optional: an empty outer one skips the counting and the log line,
    // while an empty inner one is counted with a default usage.
    if (auto usage = responses::plain_body_usage(body.value())) {
      responses::ResponsesUsage u = usage->value_or(responses::ResponsesUsage{});
      count_remote(*state->stats, call.model, u.input_tokens, u.output_tokens);
      count_cost(*state->stats, config.pricing, current_trace(), call.model, u.tokens(), false);
      log::info(kTarget, "Responses complete (model={} status={} elapsed={:.1f}s input={} output={} cached={} reasoning={})",
                call.model, response.status, seconds_since(started), u.input_tokens, u.output_tokens,
                u.cached_tokens, u.reasoning_tokens);
    }
  } else {
    log::error(kTarget, "Responses stream upstream returned non-2xx: {} (model={})",
               http::status_text(response.status), call.model);
  }
  // Moved last, because the size and the usage above are read from the same string.
  reply.body = std::move(body).value();
  co_return reply;
}

}  // namespace

namespace {

// Whether the local route could take a request for `model`: a rule that sends
// requests local, a side request, or a tool loop the local model began.
bool may_route_locally(const AppState& state, std::string_view model) {
  const RoutingConfig& routing = state.config.routing;
  // A cheap test on configuration and state, run before any full parse of the body. One match is
  // enough, and a recorded tool call counts whatever the model is, since this request may continue
  // that loop.
  return model == state.config.llm.model || !routing.fast_local_intents.empty() ||
         !routing.local_only_intents.empty() ||
         (routing.auxiliary_to_local && !routing.auxiliary_models.empty()) ||
         state.tool_call_sides->size() > 0;
}

// Whether the local plan needs the whole request (see local_plan_needed).
bool local_plan_needed(const AppState& state, const RequestView& view) {
  // A tool result, a side request: the classes decide, on the whole request.
  const bool class_may_decide =
      view.last_item_type != "message" || (!view.has_tools && auxiliary_model(state.config, view.model));
  // Calls the overload that takes the separate values, not itself.
  return local_plan_needed(state, view.model, class_may_decide, view.newest_user_texts);
}

}  // namespace

// Works in a fixed order: refuse unusable requests, read the view, try the local route, then
// process images, apply the egress guard, compress and relay. The guard comes before the relay so
// that its verdict and edits take effect before anything is posted to the remote API.
awaitable<http::Response> responses_handler(std::shared_ptr<const AppState> state,
                                            http::Request request) {
  const std::string* content_type = request.header("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type)) {
    metrics::registry().refused(415);
    co_return responses_error(415, "Expected request with `Content-Type: application/json`",
                              "unsupported_media_type");
  }
  // The size and read errors are checked before parsing, as the body may then be incomplete.
  if (request.body_too_large) {
    metrics::registry().refused(413);
    co_return responses_error(
        413, fmt::format("The request body is larger than {} bytes", state->config.server.max_body_bytes),
        "request_too_large");
  }
  if (request.body_error) {
    metrics::registry().refused(400);
    co_return responses_error(400, "Failed to read the request body: " + *request.body_error,
                              "invalid_body");
  }
  auto read = read_request_view(request.body);
  if (!read.ok()) {
    metrics::registry().refused(400);
    co_return responses_error(400, "The request body is not valid JSON: " + read.error().message,
                              "invalid_json");
  }
  const RequestView view = std::move(read).value();
  RemoteCall call;
  // The modified name is used for logs, statistics and traces, while the routing tests below use
  // the name as the client sent it.
  call.model = modified_model_name(view.model);
  call.stream = view.stream;
  std::optional<std::string> authorization = read_authorization(request.headers);
  // Requests refused above count as refused only; from here on the request counts as processed and
  // accepted.
  state->requests_processed->increment();
  metrics::registry().accepted(metrics::Api::Responses);
  log::info(kTarget, "Responses request: model={}, items={}, stream={}, previous_response={}",
            call.model, view.items, flag(call.stream), flag(view.has_previous_response));
  trace_request(call.model, call.stream);

  // The local route, unless the answer needs the upstream's stored state.
  // Only it needs the request as a whole: the relay reads the view alone.
  std::optional<JsonValue> whole;
  // Parses the whole body on first use and keeps the result, so the classifier and guard routes
  // share one parse. It returns null if parsing fails; otherwise the pointer refers to `whole` and
  // is valid as long as that is.
  auto whole_body = [&]() -> const JsonValue* {
    if (!whole) {
      auto parsed = read_json_value(request.body);
      if (!parsed.ok()) return nullptr;
      whole = std::move(parsed).value();
    }
    return &*whole;
  };
  // The tests run from cheap to costly, and the full parse happens only when all of them pass.
  if (!view.has_previous_response && view.has_model && may_route_locally(*state, view.model) &&
      local_plan_needed(*state, view)) {
    // If the parse fails or the local route gives no reply, control falls through to the steps
    // below.
    if (const JsonValue* body = whole_body()) {
      std::optional<http::Response> local =
          co_await try_local_responses(state, *body, call.stream, LocalReason::Classifier);
      if (local) co_return std::move(*local);
    }
  }

  // Gives edits rather than a changed body, so request.body stays as it was read; a refused image
  // ends the request with 400.
  ViewImageEdits images = co_await process_view_images(*state, request.body, view);
  if (images.refusal) co_return responses_error(400, *images.refusal, "invalid_image");
  // Streamed and plain requests are reported to the guard under different paths.
  BodyGuard guarded = guard_view(*state, view, authorization,
                                 call.stream ? guard::Path::Stream : guard::Path::Routed);
  if (guarded.kind == EgressStep::Kind::Block) {
    co_return responses_error(403, guarded.block_message, "egress_blocked");
  }
  if (guarded.kind == EgressStep::Kind::Local) {
    const JsonValue* body = whole_body();
    if (body == nullptr) co_return responses_error(403, "Request kept on this machine by the egress guard", "egress_blocked");
    std::optional<http::Response> local =
        co_await try_local_responses(state, *body, call.stream, LocalReason::Guard);
    if (local) co_return std::move(*local);
  }
  // Image and guard edits are gathered into one list, and compression receives that list to work
  // with. All edits must refer to positions in the original body, because they are applied
  // together in a single pass.
  std::vector<json::Edit> edits = std::move(images.edits);
  for (json::Edit& e : guarded.edits) edits.push_back(std::move(e));
  compress_view(*state, view, edits);
  // With no edits the body is moved and goes out byte for byte as received. Either way this must
  // stay after the last use of request.body, including whole_body().
  call.body = edits.empty() ? std::move(request.body) : json::apply_edits(request.body, std::move(edits));
  // Awaited rather than detached, which keeps `request` alive in this coroutine while relay_remote
  // uses its reference.
  co_return co_await relay_remote(std::move(state), request, std::move(call));
}

}  // namespace kestrane
