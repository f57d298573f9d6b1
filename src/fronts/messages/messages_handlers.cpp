// The Messages API front: reading, routing (local, native relay, translation)
// and Messages-shaped errors.
#include "fronts/messages/messages_handlers.hpp"

// GCC 12 pairs the coroutine frame's sized delete with the wrong allocation
// function when it inlines the frame; the pairing is correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <utility>

#include "error/client_error.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "messages/messages.hpp"
#include "metrics/metrics.hpp"
#include "core/chat_rules.hpp"
#include "core/egress.hpp"
#include "core/local_model.hpp"
#include "fronts/messages/messages_egress.hpp"
#include "fronts/messages/messages_stream.hpp"
#include "core/request_trace.hpp"
#include "core/timing.hpp"

namespace kestrane {

namespace {

using boost::asio::awaitable;
constexpr std::string_view kTarget = "kestrane::server";

const char* flag(bool b) { return b ? "true" : "false"; }

// The query string with its "?", or empty.
std::string query_of(const http::Request& request) {
  std::size_t q = request.target.find('?');
  return q == std::string::npos ? std::string() : request.target.substr(q);
}

std::string messages_base(const Config& config) {
  std::string base = config.messages.upstream_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The client's headers as the Messages upstream gets them: all but the
// hop-by-hop ones, Host and the framing (the client sets its own), and
// Accept-Encoding, so that the answer comes in the form it is relayed in.
http::Headers forwarded_headers(const http::Headers& headers) {
  static constexpr std::string_view kDropped[] = {
      "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
      "te",         "trailer",    "transfer-encoding", "upgrade",           "host",
      "content-length", "content-type", "accept-encoding", "http2-settings", "expect"};
  http::Headers out;
  out.reserve(headers.size());
  for (const http::Header& h : headers) {
    if (h.name.empty() || h.name.front() == ':') continue;
    bool dropped = false;
    for (std::string_view name : kDropped) dropped = dropped || h.name == name;
    if (!dropped) out.push_back(h);
  }
  return out;
}

// Headers of the Messages upstream's answer that reach the client.
void copy_answer_headers(const http::Headers& from, http::Headers& to) {
  for (const http::Header& h : from) {
    if (h.name == "request-id" || h.name == "retry-after" || h.name.starts_with("anthropic-ratelimit-")) {
      to.push_back(h);
    }
  }
}

// The credential the client sent for the remote API, for the guard to pass over.
std::optional<std::string> client_credential(const http::Headers& headers) {
  if (const std::string* key = http::find_header(headers, "x-api-key")) return *key;
  if (const std::string* auth = http::find_header(headers, "authorization")) return *auth;
  return std::nullopt;
}

// The chat upstream's authorization: the x-api-key as a bearer token, or
// the client's authorization header as it is.
std::optional<std::string> chat_authorization(const http::Headers& headers) {
  if (const std::string* auth = http::find_header(headers, "authorization")) return *auth;
  if (const std::string* key = http::find_header(headers, "x-api-key")) return "Bearer " + *key;
  return std::nullopt;
}

// A call that got no answer: 504 when it timed out, 502 otherwise.
http::Response unreachable(std::string_view who, const ClientError& e) {
  if (e.is_timeout()) return messages_error(504, fmt::format("Timed out waiting for {}", who));
  return messages_error(502, fmt::format("Failed to reach {}: {}", who, e.display()));
}

// The message inside an error answer of a chat upstream, or its text.
std::string chat_error_message(std::string_view body, int status) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (!ec && v.is_object()) {
    const boost::json::value* e = v.get_object().if_contains("error");
    if (e != nullptr && e->is_object()) {
      const boost::json::value* m = e->get_object().if_contains("message");
      if (m != nullptr && m->is_string()) return std::string(m->get_string());
    }
    if (e != nullptr && e->is_string()) return std::string(e->get_string());
  }
  if (!body.empty() && body.size() < 1024) return std::string(body);
  return http::status_text(status);
}

// The local model's answer, plain or streamed, in the Messages shape; nullopt
// when the local model could not be reached (nothing was sent).
awaitable<std::optional<http::Response>> messages_local(SharedState state,
                                                        ChatCompletionRequest chat,
                                                        messages::MessagesRequest original) {
  using Reply = std::optional<http::Response>;
  const std::string model = state->config.llm.model;
  chat.model = model;
  const bool stream = original.stream;
  auto started = Clock::now();
  // The local model never receives the client's credentials: post_to_local sends none.
  LocalReply local = co_await post_to_local(state, chat);
  if (local.kind == LocalReply::Kind::Unreachable) co_return Reply();
  if (local.kind == LocalReply::Kind::Failed) {
    const Error& e = *local.error;
    co_return Reply(messages_error(e.http_status(), e.message()));
  }
  http::ClientResponse response = std::move(*local.response);
  if (stream && response.status >= 200 && response.status <= 299) {
    metrics::registry().answered(metrics::Peer::Local, response.status);
    metrics::registry().sent(local.request_bytes);
    count_stream(*state->stats, true, model);
    http::Response reply;
    reply.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"},
                     {"x-accel-buffering", "no"}};
    reply.stream = std::make_unique<MessagesStream>(
        std::move(response.body),
        messages::StreamConverter(original.model, messages::estimate_input_tokens(original)), model,
        state->stats, true, started);
    co_return Reply(std::move(reply));
  }
  auto body = co_await response.read_all();
  if (!body.ok()) {
    metrics::registry().failed(metrics::Peer::Local);
    co_return Reply(messages_error(502, "Failed to read local model response: " + body.error().display()));
  }
  metrics::registry().answer(metrics::Path::Local, metrics::Peer::Local, response.status,
                             Clock::now() - started, local.request_bytes, body.value().size());
  if (response.status < 200 || response.status > 299) {
    co_return Reply(messages_error(response.status, chat_error_message(body.value(), response.status)));
  }
  auto answer = messages::answer_from_chat(body.value(), original.model);
  if (!answer) co_return Reply(messages_error(502, "The local model's answer is not a chat completion"));
  count_llm(*state->stats, model, answer->usage.total_input(), answer->usage.output_tokens);
  log::info(kTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(started));
  co_return Reply(http::Response::json(200, std::move(answer->body)));
}

// A request that had to stay on this machine and cannot be served there,
// counted and answered in the Messages shape.
http::Response refuse_messages_local(const AppState& state, bool no_fit) {
  Error e = refuse_local(state, no_fit);
  return messages_error(e.http_status(), e.message());
}

// The egress guard kept a request on this machine: the local model or the 503.
awaitable<http::Response> kept_local(SharedState state, ChatCompletionRequest chat,
                                     messages::MessagesRequest original) {
  auto answered = co_await messages_local(state, std::move(chat), std::move(original));
  if (answered) co_return std::move(*answered);
  co_return refuse_messages_local(*state, false);
}

// Posts to an upstream; a failure is logged (unless the client left, which is
// no failure) and becomes the Messages-shaped reply naming `who`.
awaitable<Result<http::ClientResponse, http::Response>> post_upstream(
    const AppState& state, http::ClientRequest post, const std::string& model,
    Clock::time_point started, std::string_view log_name, std::string_view who) {
  auto sent = co_await state.client->post(std::move(post));
  if (sent.ok()) co_return std::move(sent).value();
  const ClientError& e = sent.error();
  if (!co_await http::client_gone()) {
    metrics::registry().failed(metrics::Peer::Upstream);
    log::error(kTarget, "{} failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", log_name,
               model, seconds_since(started), flag(e.is_connect()), flag(e.is_timeout()),
               error_chain(e));
  }
  co_return unreachable(who, e);
}

awaitable<http::Response> native_forward(SharedState state, http::Request request,
                                         messages::MessagesRequest parsed,
                                         ChatCompletionRequest chat) {
  const guard::Path path = parsed.stream ? guard::Path::Stream : guard::Path::Routed;
  std::string body = std::move(request.body);
  MessagesEgress egress =
      guard_messages_body(*state, body, client_credential(request.headers), path);
  if (egress.kind == EgressStep::Kind::Block) co_return messages_error(403, egress.block_message);
  if (egress.kind == EgressStep::Kind::Local) {
    co_return co_await kept_local(std::move(state), std::move(chat), std::move(parsed));
  }
  if (egress.redacted_body) body = std::move(*egress.redacted_body);

  const std::string model = modified_model_name(parsed.model);
  auto started = Clock::now();
  http::ClientRequest post(messages_base(state->config) + "/v1/messages" + query_of(request),
                           forwarded_headers(request.headers), std::move(body));
  const std::size_t request_bytes = post.body.size();
  if (parsed.stream) count_stream(*state->stats, false, model);
  auto sent = co_await post_upstream(*state, std::move(post), model, started, "Messages upstream",
                                     "the Messages upstream");
  if (!sent.ok()) co_return std::move(sent).error();
  http::ClientResponse response = std::move(sent).value();
  http::Response reply;
  reply.status = response.status;
  const std::string* type = http::find_header(response.headers, "content-type");
  reply.headers.push_back({"content-type", type != nullptr ? *type : std::string("application/json")});
  copy_answer_headers(response.headers, reply.headers);
  const bool ok = response.status >= 200 && response.status <= 299;
  if (parsed.stream && ok) {
    metrics::registry().answered(metrics::Peer::Upstream, response.status);
    metrics::registry().sent(request_bytes);
    reply.headers.push_back({"cache-control", "no-cache"});
    reply.stream = std::make_unique<MessagesStream>(std::move(response.body), std::nullopt, model,
                                                    state->stats, false, started);
    co_return reply;
  }
  auto answer = co_await response.read_all();
  if (!answer.ok()) co_return unreachable("the Messages upstream", answer.error());
  metrics::registry().answer(metrics::Path::Remote, metrics::Peer::Upstream, response.status,
                             Clock::now() - started, request_bytes, answer.value().size());
  if (!ok) {
    log::error(kTarget, "Messages upstream returned {} (model={})", http::status_text(response.status), model);
  } else if (auto usage = messages::usage_of_answer(answer.value())) {
    count_remote(*state->stats, model, usage->total_input(), usage->output_tokens);
  }
  reply.body = std::move(answer).value();
  co_return reply;
}

awaitable<http::Response> translate_forward(SharedState state, http::Request request,
                                            messages::MessagesRequest parsed,
                                            ChatCompletionRequest chat) {
  const Config& config = state->config;
  chat.model = messages::map_model(config.messages.model_map, parsed.model);
  std::optional<std::string> authorization = chat_authorization(request.headers);
  const guard::Path path = parsed.stream ? guard::Path::Stream : guard::Path::Routed;
  EgressStep egress = guard_egress(*state, chat, authorization, path);
  if (egress.kind == EgressStep::Kind::Block) {
    co_return messages_error(403, egress.reply ? blocked_message(*egress.reply)
                                               : std::string("Request blocked by the egress guard"));
  }
  if (egress.kind == EgressStep::Kind::Local) {
    co_return co_await kept_local(std::move(state), std::move(chat), std::move(parsed));
  }

  const std::string model = modified_model_name(chat.model);
  auto started = Clock::now();
  http::Headers headers;
  if (authorization) headers.push_back({"authorization", std::move(*authorization)});
  http::ClientRequest post(config.server.upstream_url + "/chat/completions", std::move(headers),
                           write_json(chat));
  const std::size_t request_bytes = post.body.size();
  if (parsed.stream) count_stream(*state->stats, false, model);
  auto sent = co_await post_upstream(*state, std::move(post), model, started, "Upstream", "the upstream");
  if (!sent.ok()) co_return std::move(sent).error();
  http::ClientResponse response = std::move(sent).value();
  const bool ok = response.status >= 200 && response.status <= 299;
  if (parsed.stream && ok) {
    metrics::registry().answered(metrics::Peer::Upstream, response.status);
    metrics::registry().sent(request_bytes);
    http::Response reply;
    reply.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"},
                     {"x-accel-buffering", "no"}};
    reply.stream = std::make_unique<MessagesStream>(
        std::move(response.body),
        messages::StreamConverter(parsed.model, messages::estimate_input_tokens(parsed)), model,
        state->stats, false, started);
    co_return reply;
  }
  std::optional<std::string> retry_after;
  if (const std::string* r = http::find_header(response.headers, "retry-after")) retry_after = *r;
  auto body = co_await response.read_all();
  if (!body.ok()) co_return unreachable("the upstream", body.error());
  metrics::registry().answer(metrics::Path::Remote, metrics::Peer::Upstream, response.status,
                             Clock::now() - started, request_bytes, body.value().size());
  if (!ok) {
    log::error(kTarget, "Upstream returned {} (model={})", http::status_text(response.status), model);
    http::Response reply =
        messages_error(response.status, chat_error_message(body.value(), response.status));
    if (retry_after) reply.headers.push_back({"retry-after", std::move(*retry_after)});
    co_return reply;
  }
  auto answer = messages::answer_from_chat(body.value(), parsed.model);
  if (!answer) co_return messages_error(502, "The upstream's answer is not a chat completion");
  count_remote(*state->stats, model, answer->usage.total_input(), answer->usage.output_tokens);
  co_return http::Response::json(200, std::move(answer->body));
}

// A refused request leaves a trace: its status and reason, never its body or headers.
http::Response refused(int status, std::string_view message) {
  metrics::registry().refused(status);
  log::warn(kTarget, "Messages request refused: {} {}", status, message);
  return messages_error(status, message);
}

// The checks every Messages request passes before its body is read.
std::optional<http::Response> check_request(const http::Request& request) {
  if (request.method != "POST") {
    return messages_error(405, fmt::format("Method {} not allowed on {}", request.method, request.path));
  }
  if (request.body_too_large) return refused(413, "Request exceeds the maximum allowed size");
  if (request.body_error) return refused(400, "The request body could not be read");
  return std::nullopt;
}

}  // namespace

http::Response messages_error(int status, std::string_view message) {
  return http::Response::json(status,
                              messages::error_body(messages::error_type_for_status(status), message));
}

http::Response messages_not_found(const http::Request& request) {
  return messages_error(404, fmt::format("Not found: {}", request.path));
}

awaitable<http::Response> messages_handler(SharedState state, http::Request request) {
  if (auto reply = check_request(request)) co_return std::move(*reply);
  auto read = messages::read_request(request.body, messages::RequestKind::Create);
  if (!read.ok()) co_return refused(400, read.error());
  messages::MessagesRequest parsed = std::move(read).value();

  state->requests_processed->increment();
  metrics::registry().accepted(metrics::Api::Messages);
  const Config& config = state->config;
  log::info(kTarget, "Messages request: model={}, messages={}, stream={}, mode={}", parsed.model,
            parsed.messages.size(), flag(parsed.stream), config.messages.mode);

  // The local route sees the conversation as a chat request.
  ChatCompletionRequest chat = messages::to_chat_request(parsed, parsed.model);
  LocalPlan plan = plan_fast_local(config, chat, parsed.stream);
  if (plan.log_line) log::info(kTarget, "{}", *plan.log_line);
  trace_chat_request(chat, false);
  trace_local_plan(plan);
  if (plan.kind == LocalPlan::Kind::Local) {
    auto answered = co_await messages_local(state, std::move(plan.request), parsed);
    if (answered) co_return std::move(*answered);
    if (!may_fall_back_to_remote(config, plan)) co_return refuse_messages_local(*state, false);
    note_unreachable_fallback(*state);
  } else if (plan.kind == LocalPlan::Kind::NoFit) {
    if (plan.must_stay_local) co_return refuse_messages_local(*state, true);
    note_no_fit_fallback(*state);
  }
  if (config.messages.mode == "translate") {
    co_return co_await translate_forward(std::move(state), std::move(request), std::move(parsed),
                                         std::move(chat));
  }
  co_return co_await native_forward(std::move(state), std::move(request), std::move(parsed),
                                    std::move(chat));
}

awaitable<http::Response> count_tokens_handler(SharedState state, http::Request request) {
  if (auto reply = check_request(request)) co_return std::move(*reply);
  auto read = messages::read_request(request.body, messages::RequestKind::CountTokens);
  if (!read.ok()) co_return refused(400, read.error());
  const Config& config = state->config;
  std::string estimate =
      fmt::format(R"({{"input_tokens":{}}})", messages::estimate_input_tokens(read.value()));
  if (config.messages.mode != "native") co_return http::Response::json(200, std::move(estimate));

  std::string body = std::move(request.body);
  MessagesEgress egress = guard_messages_body(*state, body, client_credential(request.headers),
                                              guard::Path::Routed);
  if (egress.kind == EgressStep::Kind::Block) co_return messages_error(403, egress.block_message);
  // A request the guard keeps on this machine is not shown to the upstream, not even to count it.
  if (egress.kind == EgressStep::Kind::Local) co_return http::Response::json(200, std::move(estimate));
  if (egress.redacted_body) body = std::move(*egress.redacted_body);

  http::ClientRequest post(messages_base(config) + "/v1/messages/count_tokens" + query_of(request),
                           forwarded_headers(request.headers), std::move(body));
  auto sent = co_await state->client->post(std::move(post));
  if (!sent.ok()) co_return unreachable("the Messages upstream", sent.error());
  http::ClientResponse response = std::move(sent).value();
  auto answer = co_await response.read_all();
  if (!answer.ok()) co_return unreachable("the Messages upstream", answer.error());
  http::Response reply;
  reply.status = response.status;
  const std::string* type = http::find_header(response.headers, "content-type");
  reply.headers.push_back({"content-type", type != nullptr ? *type : std::string("application/json")});
  copy_answer_headers(response.headers, reply.headers);
  reply.body = std::move(answer).value();
  co_return reply;
}

}  // namespace kestrane
