// The Responses API front: request checks, the egress guard over the
// Responses texts, and the relay to the remote API's "/responses".
#include "fronts/responses/responses_handler.hpp"

// GCC 12 pairs the coroutine frame's sized delete with the wrong allocation
// function when it inlines the frame; the pairing is correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <random>
#include <utility>

#include "json/codec.hpp"
#include "error/client_error.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "responses/answer.hpp"
#include "responses/events.hpp"
#include "responses/request.hpp"
#include "core/chat_rules.hpp"
#include "core/egress.hpp"
#include "core/local_route.hpp"
#include "core/probe.hpp"
#include "core/request_trace.hpp"
#include "fronts/responses/responses_local.hpp"

namespace kestrane {

namespace {

constexpr std::string_view kTarget = "kestrane::server";
using boost::asio::awaitable;

const char* flag(bool b) { return b ? "true" : "false"; }

// Request headers that are not passed on: hop-by-hop headers, those the
// outbound client writes itself, and the proxy's own.
bool forwarded_request_header(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kDropped = {
      "connection",     "keep-alive",       "proxy-connection", "proxy-authorization",
      "te",             "trailer",          "transfer-encoding", "upgrade",
      "host",           "content-length",   "content-type",     "http2-settings",
      "accept-encoding", "expect",          "x-kestrane-bypass"};
  if (!name.empty() && name.front() == ':') return false;
  for (std::string_view d : kDropped) {
    if (ascii_iequals(name, d)) return false;
  }
  return true;
}

// Response headers that are not passed back: hop-by-hop and framing.
bool relayed_response_header(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kDropped = {
      "connection", "keep-alive", "proxy-connection", "te",
      "trailer",    "transfer-encoding", "upgrade", "content-length"};
  for (std::string_view d : kDropped) {
    if (ascii_iequals(name, d)) return false;
  }
  return true;
}

std::string query_of(const http::Request& request) {
  std::size_t q = request.target.find('?');
  return q == std::string::npos ? std::string() : request.target.substr(q);
}

// The texts of a Responses request as the guard sees them: one user message each.
ChatCompletionRequest guard_view(const std::string& model, const std::vector<responses::TextRef>& texts) {
  ChatCompletionRequest view;
  view.model = model;
  for (const responses::TextRef& t : texts) {
    ChatMessage m;
    m.content = MessageContent(*t.text);
    view.messages.push_back(std::move(m));
  }
  return view;
}

http::Response blocked(const http::Response& chat_reply) {
  std::string message = "Request blocked by the egress guard";
  if (auto parsed = read_json_value(chat_reply.body); parsed.ok()) {
    if (const JsonValue* error = parsed.value().find("error")) {
      if (const JsonValue* m = error->find("message"); m && m->as_string()) message = *m->as_string();
    }
  }
  return responses_error(403, message, "egress_blocked");
}

}  // namespace

http::Response responses_error(int status, std::string_view message, std::string_view code) {
  return http::Response::json(
      status, responses::error_body(message, responses::error_type_for_status(status), code));
}

namespace {

struct GuardStep {
  EgressStep::Kind kind = EgressStep::Kind::Send;
  std::optional<http::Response> reply;  // Block
};

// The egress guard over every text of a Responses request that leaves. A
// redacted request is written anew into `raw`; any other stays as sent.
// (Kept out of the coroutine: it only rearranges values.)
GuardStep guard_responses(const AppState& state, JsonValue& body, std::string& raw,
                          const std::optional<std::string>& authorization, guard::Path path) {
  const guard::EgressGuard* egress = state.egress_guard.get();
  if (egress == nullptr || !egress->applies_to(path)) return {};
  std::vector<responses::TextRef> texts = responses::guarded_texts(body);
  const JsonValue* model = body.find("model");
  ChatCompletionRequest view = guard_view(model && model->as_string() ? *model->as_string() : std::string(), texts);
  EgressStep step = guard_egress(state, view, authorization, path);
  if (step.kind == EgressStep::Kind::Block) return {step.kind, blocked(*step.reply)};
  if (step.kind == EgressStep::Kind::Local) return {step.kind, std::nullopt};
  bool changed = false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string* redacted = view.messages[i].content.text();
    if (redacted != nullptr && *redacted != *texts[i].text) {
      *texts[i].text = *redacted;
      changed = true;
    }
  }
  if (changed) raw = write_json(body);
  return {};
}

}  // namespace

http::Response responses_error(const Error& error) {
  std::string code(error.code());
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return responses_error(error.http_status(), error.message().empty() ? error.display() : error.message(), code);
}

std::string new_response_id() {
  thread_local std::mt19937_64 random(std::random_device{}());
  return fmt::format("resp_{:016x}{:016x}", random(), random());
}

namespace {

struct RemoteCall {
  std::string model;
  std::string body;
  bool stream = false;
};

awaitable<http::Response> relay_remote(std::shared_ptr<const AppState> state,
                                       const http::Request& request, RemoteCall call) {
  const Config& config = state->config;
  http::ClientRequest post;
  post.url = config.server.upstream_url + "/responses" + query_of(request);
  for (const http::Header& h : request.headers) {
    if (forwarded_request_header(h.name)) post.headers.push_back(h);
  }
  post.body = std::move(call.body);
  const std::size_t request_bytes = post.body.size();
  metrics::registry().sent(request_bytes);
  auto started = Clock::now();
  auto sent = co_await state->client->post(std::move(post));
  if (!sent.ok()) {
    const ClientError& e = sent.error();
    if (!co_await http::client_gone()) {
      metrics::registry().failed(metrics::Peer::Upstream);
      log::error(kTarget,
                 "Responses upstream call failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 call.model, seconds_since(started), flag(e.is_connect()), flag(e.is_timeout()),
                 error_chain(e));
      if (e.is_connect()) {
        probe_upstream(co_await boost::asio::this_coro::executor,
                       upstream_host(config.server.upstream_url) + ":443");
      }
    }
    co_return responses_error(e.is_timeout() ? 504 : 502, "Failed to call upstream: " + e.display(),
                              "upstream_error");
  }
  http::ClientResponse response = std::move(sent).value();
  http::Response reply;
  reply.status = response.status;
  for (const http::Header& h : response.headers) {
    if (relayed_response_header(h.name)) reply.headers.push_back(h);
  }
  const bool success = response.status >= 200 && response.status <= 299;
  if (call.stream && success) {
    metrics::registry().answered(metrics::Peer::Upstream, response.status);
    count_stream(*state->stats, false, call.model);
    reply.stream = make_relay_stream(std::move(response.body), call.model, state->stats, started);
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
    if (auto usage = responses::plain_body_usage(body.value())) {
      responses::ResponsesUsage u = usage->value_or(responses::ResponsesUsage{});
      count_remote(*state->stats, call.model, u.input_tokens, u.output_tokens);
      log::info(kTarget, "Responses complete (model={} status={} elapsed={:.1f}s input={} output={} cached={} reasoning={})",
                call.model, response.status, seconds_since(started), u.input_tokens, u.output_tokens,
                u.cached_tokens, u.reasoning_tokens);
    }
  } else {
    log::error(kTarget, "Responses stream upstream returned non-2xx: {} (model={})",
               http::status_text(response.status), call.model);
  }
  reply.body = std::move(body).value();
  if (!http::find_header(reply.headers, "content-type")) {
    reply.headers.push_back({"content-type", "application/json"});
  }
  co_return reply;
}

}  // namespace

awaitable<http::Response> responses_handler(std::shared_ptr<const AppState> state,
                                            http::Request request) {
  const std::string* content_type = request.header("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type)) {
    metrics::registry().refused(415);
    co_return responses_error(415, "Expected request with `Content-Type: application/json`",
                              "unsupported_media_type");
  }
  if (request.body_too_large) {
    metrics::registry().refused(413);
    co_return responses_error(413, "The request body is larger than 2 MiB", "request_too_large");
  }
  if (request.body_error) {
    metrics::registry().refused(400);
    co_return responses_error(400, "Failed to read the request body: " + *request.body_error,
                              "invalid_body");
  }
  auto parsed = read_json_value(request.body);
  if (!parsed.ok()) {
    metrics::registry().refused(400);
    co_return responses_error(400, "The request body is not valid JSON: " + parsed.error().display(),
                              "invalid_json");
  }
  JsonValue body = std::move(parsed).value();
  const JsonValue* model_value = body.find("model");
  if (model_value == nullptr || model_value->as_string() == nullptr) {
    metrics::registry().refused(400);
    co_return responses_error(400, "model: a string is required", "invalid_request");
  }
  RemoteCall call;
  call.model = modified_model_name(*model_value->as_string());
  if (const JsonValue* s = body.find("stream")) {
    if (const bool* b = std::get_if<bool>(&s->variant())) call.stream = *b;
  }
  const bool has_previous = body.find("previous_response_id") != nullptr &&
                            !body.find("previous_response_id")->is_null();
  std::optional<std::string> authorization = read_authorization(request.headers);
  state->requests_processed->increment();
  metrics::registry().accepted(metrics::Api::Responses);
  std::size_t items = 0;
  if (const JsonValue* input = body.find("input"); input && input->as_array()) items = input->as_array()->size();
  log::info(kTarget, "Responses request: model={}, items={}, stream={}, previous_response={}",
            call.model, items, flag(call.stream), flag(has_previous));

  // The local route, unless the answer needs the upstream's stored state.
  if (!has_previous) {
    std::optional<http::Response> local =
        co_await try_local_responses(state, body, call.stream, LocalReason::Classifier);
    if (local) co_return std::move(*local);
  }

  GuardStep step = guard_responses(*state, body, request.body, authorization,
                                    call.stream ? guard::Path::Stream : guard::Path::Routed);
  if (step.kind == EgressStep::Kind::Block) co_return std::move(*step.reply);
  if (step.kind == EgressStep::Kind::Local) {
    std::optional<http::Response> local =
        co_await try_local_responses(state, body, call.stream, LocalReason::Guard);
    if (local) co_return std::move(*local);
  }
  call.body = std::move(request.body);
  co_return co_await relay_remote(std::move(state), request, std::move(call));
}

}  // namespace kestrane
