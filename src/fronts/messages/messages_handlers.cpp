// The Messages API front: reading, routing (local, native relay, translation)
// and Messages-shaped errors.
#include "fronts/messages/messages_handlers.hpp"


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
#include "core/body_guard.hpp"
#include "core/egress.hpp"
#include "core/header_policy.hpp"
#include "core/relay_stream.hpp"
#include "core/request_images.hpp"
#include "core/request_view.hpp"
#include "core/view_compression.hpp"
#include "core/local_model.hpp"
#include "core/local_route.hpp"
#include "fronts/messages/messages_events.hpp"
#include "core/request_trace.hpp"
#include "core/timing.hpp"

namespace kestrane {

namespace {

using boost::asio::awaitable;
constexpr std::string_view kTarget = "kestrane::server";

const char* flag(bool b) { return b ? "true" : "false"; }

// The query string with its "?", or empty.
std::string query_of(const http::Request& request) {
  // The result can be appended to a path as it is: a target of "/v1/messages?beta=true" gives
  // "?beta=true", and one without a "?" gives an empty string.
  std::size_t q = request.target.find('?');
  return q == std::string::npos ? std::string() : request.target.substr(q);
}

std::string messages_base(const Config& config) {
  // Works on a copy, so the configuration keeps its value. Paths starting with "/" are appended to
  // the result, and a base ending in "//" would otherwise give "///v1/messages".
  std::string base = config.messages.upstream_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The credential the client sent for the remote API, for the guard to pass over.
std::optional<std::string> client_credential(const http::Headers& headers) {
  // x-api-key wins when both headers are present. chat_authorization looks in the opposite order,
  // so the two can return different credentials for the same request.
  if (const std::string* key = http::find_header(headers, "x-api-key")) return *key;
  if (const std::string* auth = http::find_header(headers, "authorization")) return *auth;
  return std::nullopt;
}

// The chat upstream's authorization: the x-api-key as a bearer token, or
// the client's authorization header as it is.
std::optional<std::string> chat_authorization(const http::Headers& headers) {
  // An authorization header is used unchanged, scheme included. Only a lone x-api-key gets the
  // prefix: a key "abc" becomes "Bearer abc".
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
  // Tries error.message, then error as a plain string, then the body itself when it has 1 to 1023
  // bytes. A plain-text body "overloaded" is not JSON and is returned as it is, while an empty or
  // longer one gives way to the status text. The error code overload keeps a malformed body from
  // throwing.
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

// A chat stream converted to Messages events on its way to the client.
std::unique_ptr<http::BodyStream> converted_stream(std::unique_ptr<http::BodyStream> inner,
                                                   messages::StreamConverter converter,
                                                   const AppState& state, std::string model,
                                                   bool local, Clock::time_point sent_at) {
  RelayOptions options;
  options.model = std::move(model);
  options.local = local;
  options.label = "Messages stream";
  options.sent_at = sent_at;
  options.prices = state.config.pricing;
  // Only a local stream gets the tool call store and the keep-alive interval. For an upstream
  // stream both options keep their defaults.
  if (local) {
    options.local_calls = state.tool_call_sides;
    options.keepalive = std::chrono::seconds(state.config.llm.keepalive_secs);
  }
  // `local` is also passed as start_at_once, so a local stream sends its opening event before the
  // model has produced anything, and a translated upstream stream does not.
  return std::make_unique<RelayStream>(std::move(inner),
                                       messages_converted_events(std::move(converter), local),
                                       state.stats, std::move(options));
}

// The local model's answer, plain or streamed, in the Messages shape; nullopt
// when the local model could not be reached (nothing was sent).
awaitable<std::optional<http::Response>> messages_local(SharedState state,
                                                        ChatCompletionRequest chat,
                                                        messages::MessagesRequest original) {
  using Reply = std::optional<http::Response>;
  // The chat request is renamed to the configured local model, which is also the name used for
  // counting. original.model stays untouched and goes into the converter and the final answer, so
  // the reply is built with the name the client asked for.
  const std::string model = state->config.llm.model;
  chat.model = model;
  // A refused image is an answer, not an empty result, so callers do not mistake it for a local
  // model that could not be reached.
  if (auto refused = co_await process_request_images(*state, chat)) {
    co_return Reply(messages_error(refused->status, reply_error_message(*refused)));
  }
  const bool stream = original.stream;
  auto started = Clock::now();
  // The local model never receives the client's credentials: post_to_local sends none.
  LocalReply local = co_await post_to_local(state, chat);
  // The one case that returns an empty optional. Callers read it as "no answer was given" and may
  // still refuse or go elsewhere, so no other failure may return it.
  if (local.kind == LocalReply::Kind::Unreachable) co_return Reply();
  if (local.kind == LocalReply::Kind::Failed) {
    const Error& e = *local.error;
    co_return Reply(messages_error(e.http_status(), e.message()));
  }
  http::ClientResponse response = std::move(*local.response);
  // A streamed request that got an error status does not enter here. It falls through to the plain
  // path, where the whole body is read and its message extracted.
  if (stream && response.status >= 200 && response.status <= 299) {
    // The stream has only begun, so its duration and size are unknown. The status and request
    // bytes are recorded now, whereas the plain path below reports everything in one call after
    // reading the body.
    metrics::registry().answered(metrics::Peer::Local, response.status);
    metrics::registry().sent(local.request_bytes);
    count_stream(*state->stats, true, model);
    http::Response reply;
    reply.headers = reply_headers({}, true);
    reply.stream = converted_stream(
        std::move(response.body),
        messages::StreamConverter(original.model, messages::estimate_input_tokens(original)),
        *state, model, true, started);
    co_return Reply(std::move(reply));
  }
  auto body = co_await response.read_all();
  if (!body.ok()) {
    metrics::registry().failed(metrics::Peer::Local);
    co_return Reply(messages_error(502, "Failed to read local model response: " + body.error().display()));
  }
  metrics::registry().answer(metrics::Path::Local, metrics::Peer::Local, response.status,
                             Clock::now() - started, local.request_bytes, body.value().size());
  // The plain reply's tool calls go into the same store that converted_stream gives to a local
  // stream, so both forms of answer feed it.
  remember_local_calls(*state->tool_call_sides, body.value());
  if (response.status < 200 || response.status > 299) {
    co_return Reply(messages_error(response.status, chat_error_message(body.value(), response.status)));
  }
  auto answer = messages::answer_from_chat(body.value(), original.model);
  // A 2xx status does not prove the body is a chat completion. One that cannot be read as such
  // becomes a 502, and nothing is added to the token or cost counts.
  if (!answer) co_return Reply(messages_error(502, "The local model's answer is not a chat completion"));
  count_llm(*state->stats, model, answer->usage.total_input(), answer->usage.output_tokens);
  count_cost(*state->stats, state->config.pricing, current_trace(), model, answer->usage.tokens(), true);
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
  // Here an empty result cannot lead to an upstream, because the guard has ruled that out. It ends
  // in the refusal, with `false` because the request was not turned away for its size or fit.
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
  // Only the metric and the log line depend on whether the client is still there. The error reply
  // is returned in both cases, since the caller needs a result either way.
  if (!co_await http::client_gone()) {
    metrics::registry().failed(metrics::Peer::Upstream);
    log::error(kTarget, "{} failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", log_name,
               model, seconds_since(started), flag(e.is_connect()), flag(e.is_timeout()),
               error_chain(e));
  }
  co_return unreachable(who, e);
}

// What leaves for the Messages upstream: the body as the client sent it,
// with processed images and redactions spliced in; or the reply that ends
// the request here.
struct NativeBody {
  // Read `reply` first, then keep_local. The body is filled only when there is no reply and
  // keep_local is false; otherwise it is empty and must not be sent.
  std::string body;
  std::optional<http::Response> reply;
  bool keep_local = false;  // the guard keeps the request on this machine
};

// `body` is taken only when it leaves: a request kept local still has it.
awaitable<NativeBody> prepare_native(const AppState& state, std::string& body,
                                     const RequestView& view, const http::Headers& headers,
                                     guard::Path path) {
  NativeBody out;
  // Images come before the guard, so an image refusal (400) decides the answer even when the guard
  // would have blocked the request (403). Their edits are held back until the guard has let the
  // request through.
  ViewImageEdits images = co_await process_view_images(state, body, view);
  if (images.refusal) {
    out.reply = messages_error(400, *images.refusal);
    co_return out;
  }
  BodyGuard guarded = guard_view(state, view, client_credential(headers), path);
  if (guarded.kind == EgressStep::Kind::Block) {
    out.reply = messages_error(403, guarded.block_message);
    co_return out;
  }
  if (guarded.kind == EgressStep::Kind::Local) {
    // Returns without touching `body`. native_forward and count_tokens_handler parse request.body
    // again after this, which works only because it has not been moved from.
    out.keep_local = true;
    co_return out;
  }
  // Image edits, redactions and compression edits are gathered in one list and applied together to
  // the received body. compress_view is handed the list as filled so far, so it has to run after
  // the other two.
  std::vector<json::Edit> edits = std::move(images.edits);
  for (json::Edit& e : guarded.edits) edits.push_back(std::move(e));
  compress_view(state, view, edits);
  // With no edits the body is moved and leaves byte for byte as it came. With edits a new string
  // is built from it.
  out.body = edits.empty() ? std::move(body) : json::apply_edits(body, std::move(edits));
  co_return out;
}

// Relays a request to the Messages upstream without reshaping it. prepare_native decides first
// whether it may leave at all; then the body is posted and the answer comes back as a relayed
// stream or a whole body. `parsed` and `chat` matter only when the guard keeps the request local,
// and may arrive empty. `view` is a reference into the caller's frame, which lives until this
// coroutine is done.
awaitable<http::Response> native_forward(SharedState state, http::Request request,
                                         std::optional<messages::MessagesRequest> parsed,
                                         std::optional<ChatCompletionRequest> chat,
                                         const RequestView& view) {
  const guard::Path path = view.stream ? guard::Path::Stream : guard::Path::Routed;
  NativeBody prepared = co_await prepare_native(*state, request.body, view, request.headers, path);
  if (prepared.reply) co_return std::move(*prepared.reply);
  if (prepared.keep_local) {
    // The relay itself needs no records, so they may not have been read yet. They are made now,
    // from the body prepare_native left in place; if that fails, `parsed` stays empty and the 403
    // below answers.
    if (!parsed) {
      auto records = messages::read_request(request.body, messages::RequestKind::Create);
      if (records.ok()) parsed = std::move(records).value();
    }
    // A chat form already built for the local plan is reused; otherwise it is made here under the
    // model name the client sent.
    if (parsed && !chat) chat = messages::to_chat_request(*parsed, parsed->model);
    if (!parsed || !chat) {
      co_return messages_error(403, "Request kept on this machine by the egress guard, which the "
                                    "local model cannot answer in this form");
    }
    co_return co_await kept_local(std::move(state), std::move(*chat), std::move(*parsed));
  }

  const std::string model = modified_model_name(view.model);
  auto started = Clock::now();
  http::ClientRequest post(messages_base(state->config) + "/v1/messages" + query_of(request),
                           upstream_headers(request.headers, Provider::Anthropic),
                           std::move(prepared.body));
  // Taken before `post` is moved into post_upstream, after which its body can no longer be
  // measured.
  const std::size_t request_bytes = post.body.size();
  // Counted before the post, so a stream whose upstream cannot be reached is counted as well.
  if (view.stream) count_stream(*state->stats, false, model);
  auto sent = co_await post_upstream(*state, std::move(post), model, started, "Messages upstream",
                                     "the Messages upstream");
  if (!sent.ok()) co_return std::move(sent).error();
  http::ClientResponse response = std::move(sent).value();
  http::Response reply;
  reply.status = response.status;
  // An upstream may answer a streaming request with an error status. That answer is handled as an
  // ordinary body, so both the streaming headers and the RelayStream depend on `ok` as well as on
  // view.stream.
  const bool ok = response.status >= 200 && response.status <= 299;
  reply.headers = reply_headers(response.headers, view.stream && ok);
  if (view.stream && ok) {
    metrics::registry().answered(metrics::Peer::Upstream, response.status);
    metrics::registry().sent(request_bytes);
    RelayOptions options;
    options.model = model;
    options.label = "Messages stream";
    options.sent_at = started;
    options.prices = state->config.pricing;
    // The response body moves into the stream, which then owns it. From here on RelayStream holds
    // what it needs itself, as this coroutine ends with the next statement.
    reply.stream = std::make_unique<RelayStream>(std::move(response.body), messages_relay_events(),
                                                 state->stats, std::move(options));
    co_return reply;
  }
  auto answer = co_await response.read_all();
  if (!answer.ok()) co_return unreachable("the Messages upstream", answer.error());
  metrics::registry().answer(metrics::Path::Remote, metrics::Peer::Upstream, response.status,
                             Clock::now() - started, request_bytes, answer.value().size());
  // Usage is looked for only in a successful answer, and one without it leaves the counts alone.
  // In every case the body and status go back to the client as the upstream gave them.
  if (!ok) {
    log::error(kTarget, "Messages upstream returned {} (model={})", http::status_text(response.status), model);
  } else if (auto usage = messages::usage_of_answer(answer.value())) {
    count_remote(*state->stats, model, usage->total_input(), usage->output_tokens);
    count_cost(*state->stats, state->config.pricing, current_trace(), model, usage->tokens(), false);
  }
  reply.body = std::move(answer).value();
  co_return reply;
}

// Sends the request to the chat upstream and turns its answer back into the Messages shape. The
// order is fixed: tool outputs are shortened, the guard inspects and may edit `chat`, images are
// processed, and only then is `chat` written out as the body. `parsed` keeps the client's original
// request for the reply's model name and the input token estimate.
awaitable<http::Response> translate_forward(SharedState state, http::Request request,
                                            messages::MessagesRequest parsed,
                                            ChatCompletionRequest chat) {
  // A reference into *state, so `state` must not be moved from while `config` is still in use. The
  // only move is in the kept-local return, after which nothing reads it.
  const Config& config = state->config;
  // Only chat.model takes the mapped name. parsed.model keeps the client's, which the converter
  // and answer_from_chat receive.
  chat.model = messages::map_model(config.messages.model_map, parsed.model);
  std::optional<std::string> authorization = chat_authorization(request.headers);
  // Tool outputs leave shortened as a chat request's do (before the guard reads them).
  const std::uint64_t removed = state->pipeline.shorten_tool_outputs(chat.messages);
  const guard::Path path = parsed.stream ? guard::Path::Stream : guard::Path::Routed;
  // The guard works on `chat` itself, so its replacements reach the upstream through
  // write_json(chat) below. Writing the body before this call would send the unreplaced texts.
  EgressStep egress = guard_egress(*state, chat, authorization, path);
  if (egress.kind == EgressStep::Kind::Block) {
    co_return messages_error(403, egress.reply ? reply_error_message(*egress.reply)
                                               : std::string("Request blocked by the egress guard"));
  }
  if (egress.kind == EgressStep::Kind::Local) {
    // `chat` still carries the mapped upstream name at this point; messages_local overwrites it
    // with the local model's.
    co_return co_await kept_local(std::move(state), std::move(chat), std::move(parsed));
  }

  // Noted only after the guard's two early exits, so a request that was blocked or kept local does
  // not count its shortened outputs as savings.
  note_saved_tokens(SavedReason::Compression, removed / kBytesPerToken);
  if (auto refused = co_await process_request_images(*state, chat)) {
    co_return messages_error(refused->status, reply_error_message(*refused));
  }
  const std::string model = modified_model_name(chat.model);
  auto started = Clock::now();
  http::Headers headers = upstream_headers(request.headers, Provider::OpenAI);
  // Covers the client that sent only x-api-key: its bearer form is added when upstream_headers has
  // produced no authorization. The check prevents a second authorization header.
  if (authorization && http::find_header(headers, "authorization") == nullptr) {
    headers.push_back({"authorization", std::move(*authorization)});
  }
  http::ClientRequest post(config.server.upstream_url + "/chat/completions", std::move(headers),
                           write_json(chat));
  const std::size_t request_bytes = post.body.size();
  if (parsed.stream) count_stream(*state->stats, false, model);
  auto sent = co_await post_upstream(*state, std::move(post), model, started, "Upstream", "the upstream");
  if (!sent.ok()) co_return std::move(sent).error();
  http::ClientResponse response = std::move(sent).value();
  const bool ok = response.status >= 200 && response.status <= 299;
  // As in native_forward, a streamed request with a non-2xx status goes on to the plain path, so
  // the client gets one JSON error and not a stream.
  if (parsed.stream && ok) {
    metrics::registry().answered(metrics::Peer::Upstream, response.status);
    metrics::registry().sent(request_bytes);
    http::Response reply;
    reply.headers = reply_headers(response.headers, true);
    reply.stream = converted_stream(
        std::move(response.body),
        messages::StreamConverter(parsed.model, messages::estimate_input_tokens(parsed)), *state,
        model, false, started);
    co_return reply;
  }
  auto body = co_await response.read_all();
  if (!body.ok()) co_return unreachable("the upstream", body.error());
  metrics::registry().answer(metrics::Path::Remote, metrics::Peer::Upstream, response.status,
                             Clock::now() - started, request_bytes, body.value().size());
  if (!ok) {
    log::error(kTarget, "Upstream returned {} (model={})", http::status_text(response.status), model);
    http::Response reply =
        messages_error(response.status, chat_error_message(body.value(), response.status));
    // This assignment replaces all headers messages_error had set, and the upstream's content type
    // describes its own body, not the one written here. The content type therefore has to be set
    // after it.
    reply.headers = reply_headers(response.headers, false);
    set_header(reply.headers, "content-type", "application/json");
    co_return reply;
  }
  auto answer = messages::answer_from_chat(body.value(), parsed.model);
  // Checked before any counting, so an answer that cannot be converted adds no tokens or cost.
  if (!answer) co_return messages_error(502, "The upstream's answer is not a chat completion");
  count_remote(*state->stats, model, answer->usage.total_input(), answer->usage.output_tokens);
  count_cost(*state->stats, config.pricing, current_trace(), model, answer->usage.tokens(), false);
  http::Response reply = http::Response::json(200, std::move(answer->body));
  // The upstream's headers replace those from Response::json, so the JSON content type is set
  // again afterwards, as on the error path.
  reply.headers = reply_headers(response.headers, false);
  set_header(reply.headers, "content-type", "application/json");
  co_return reply;
}

// A refused request leaves a trace: its status and reason, never its body or headers.
http::Response refused(int status, std::string_view message) {
  metrics::registry().refused(status);
  log::warn(kTarget, "Messages request refused: {} {}", status, message);
  return messages_error(status, message);
}

// The checks every Messages request passes before its body is read.
std::optional<http::Response> check_request(const AppState& state, const http::Request& request) {
  if (request.method != "POST") {
    return messages_error(405, fmt::format("Method {} not allowed on {}", request.method, request.path));
  }
  // Size and read errors are settled before the content type, so an oversized body gets 413 even
  // when its type is wrong too.
  if (request.body_too_large) {
    return refused(413, fmt::format("Request exceeds the maximum allowed size of {} bytes",
                                    state.config.server.max_body_bytes));
  }
  if (request.body_error) return refused(400, "The request body could not be read");
  const std::string* type = request.header("content-type");
  // A missing content type is treated like a wrong one. The null test must come first because the
  // pointer is dereferenced right after it.
  if (type == nullptr || !is_json_content_type(*type)) {
    return refused(415, "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

// What the proxy reads of a Messages body: the view it relays by, and the
// records routing and translation need when the body has their shape.
struct ReadMessages {
  // `parsed` and `parse_error` have three states: a value in `parsed`, a reason in `parse_error`,
  // or both empty when the records were not asked for. Code that needs the records must test
  // `parsed`, not the error text.
  RequestView view;
  std::optional<messages::MessagesRequest> parsed;
  std::string parse_error;
};

void take_records(Result<messages::MessagesRequest, std::string> parsed, ReadMessages& out) {
  if (parsed.ok()) {
    out.parsed = std::move(parsed).value();
  } else {
    out.parse_error = std::move(parsed).error();
  }
}

// The view, and with `records` the records too, from one walk over the body.
Result<ReadMessages, http::Response> read_messages(const http::Request& request,
                                                   messages::RequestKind kind, bool records) {
  // The reader is made only when records are wanted, and read_request_view otherwise gets a null
  // visitor. It has to outlive that call, since it collects during the walk and finish() turns
  // what it saw into records.
  std::optional<messages::RequestReader> reader;
  if (records) reader.emplace(request.body);
  auto view = read_request_view(request.body, reader ? &reader->visitor() : nullptr);
  // Only a body without a usable view is refused here. A body that is valid but lacks the shape of
  // the records still succeeds, with the reason kept in parse_error for the caller to judge.
  if (!view.ok()) return refused(400, "The request body is not valid JSON: " + view.error().message);
  ReadMessages out;
  out.view = std::move(view).value();
  if (reader) take_records(reader->finish(kind), out);
  return out;
}

// Whether the local plan needs the request as chat completions: its newest
// user message's text blocks decide unless a class may (a tool result last,
// or no tools for an auxiliary model).
bool local_plan_needed(const AppState& state, const RequestView& view) {
  // A tool result last is enough by itself. Otherwise both halves are needed: an auxiliary model
  // that was sent tools gives false, and the newest user texts decide.
  const bool class_may_decide =
      view.user_tool_result || (!view.has_tools && auxiliary_model(state.config, view.model));
  return local_plan_needed(state, view.model, class_may_decide, view.newest_user_texts);
}

// What translation leaves out: roles and block types chat completions has no place for.
void note_untranslated(const messages::MessagesRequest& request) {
  std::size_t roles = 0, blocks = 0;
  for (const messages::Message& m : request.messages) {
    if (m.role == messages::Role::Other) ++roles;
    for (const messages::Block& b : m.content) {
      // Blocks are counted in every message, those of unknown roles included. One such message
      // holding two unknown blocks is logged as 1 and 2.
      if (b.type == messages::BlockType::Other) ++blocks;
    }
  }
  if (roles + blocks > 0) {
    log::debug(kTarget, "Translation leaves out {} messages of unknown roles and {} blocks of unknown types",
               roles, blocks);
  }
}

}  // namespace

http::Response messages_error(int status, std::string_view message) {
  return http::Response::json(status,
                              messages::error_body(messages::error_type_for_status(status), message));
}

http::Response messages_not_found(const http::Request& request) {
  return messages_error(404, fmt::format("Not found: {}", request.path));
}

// Serves one Messages request. The checks and the reading of the body come first, then the local
// plan, and only a request the plan leaves unanswered goes on to an upstream, through
// translate_forward or native_forward. Each stage may end the request with its own reply.
awaitable<http::Response> messages_handler(SharedState state, http::Request request) {
  if (auto reply = check_request(*state, request)) co_return std::move(*reply);
  const Config& config = state->config;
  // Any mode other than "translate" is relayed natively by this handler.
  const bool translate = config.messages.mode == "translate";
  auto read = read_messages(request, messages::RequestKind::Create, translate);
  if (!read.ok()) co_return std::move(read).error();
  ReadMessages body = std::move(read).value();
  // Translation needs the records; a native relay sends on what it cannot read.
  if (translate && !body.parsed) co_return refused(400, body.parse_error);

  // Reached only by requests that passed the checks and could be read, so refused ones are left
  // out of these counts.
  state->requests_processed->increment();
  metrics::registry().accepted(metrics::Api::Messages);
  log::info(kTarget, "Messages request: model={}, messages={}, stream={}, mode={}", body.view.model,
            body.view.items, flag(body.view.stream), config.messages.mode);

  std::optional<ChatCompletionRequest> chat;
  // Translation always takes the planning branch, because that is where `chat` is built. A native
  // relay goes there only when the plan could depend on the conversation.
  const bool plan = translate || local_plan_needed(*state, body.view);
  // The relay reads the view alone; the local plan reads the records.
  if (plan && !translate) {
    // A second walk over the body, made only for native requests that need a plan. A failure here
    // is no refusal: `parsed` stays empty and the last branch below relays the request.
    take_records(messages::read_request(request.body, messages::RequestKind::Create), body);
  }
  if (!plan) {
    // The newest user words rule the local model out: the relay needs no
    // chat form of the request.
    trace_request(body.view.model, body.view.stream);
  } else if (body.parsed) {
    // The local route sees the conversation as a chat request.
    chat = messages::to_chat_request(*body.parsed, body.parsed->model);
    // This `plan` hides the bool of the same name for the rest of the block.
    LocalPlan plan = plan_fast_local(*state, *chat, body.view.stream);
    if (plan.log_line) log::info(kTarget, "{}", *plan.log_line);
    trace_chat_request(*chat, false);
    trace_local_plan(plan);
    // An asio awaitable does not start until it is awaited, so this argument only prepares the
    // local call. plan.request moves into it, while *body.parsed is copied because the upstream
    // paths below still need it.
    auto outcome = co_await follow_local_plan<http::Response>(
        *state, plan, messages_local(state, std::move(plan.request), *body.parsed));
    // A reply from the local model ends the request, and a set refuse_no_fit ends it with a
    // refusal. When neither is set, control goes on to the upstream.
    if (outcome.reply) co_return std::move(*outcome.reply);
    if (outcome.refuse_no_fit) co_return refuse_messages_local(*state, *outcome.refuse_no_fit);
  } else {
    log::debug(kTarget, "Messages request relayed without the local route: {}", body.parse_error);
    trace_request(body.view.model, body.view.stream);
  }
  // Both dereferences below hold: in translate mode an empty body.parsed was refused earlier, and
  // `chat` was filled in the body.parsed branch.
  if (translate) {
    note_untranslated(*body.parsed);
    co_return co_await translate_forward(std::move(state), std::move(request),
                                         std::move(*body.parsed), std::move(*chat));
  }
  co_return co_await native_forward(std::move(state), std::move(request), std::move(body.parsed),
                                    std::move(chat), body.view);
}

// Answers a token count. Outside native mode the number is estimated here and no upstream is
// called; in native mode the body goes through the same preparation as a real request, guard
// included, before it is posted. No local plan is made and no tokens or costs are counted.
awaitable<http::Response> count_tokens_handler(SharedState state, http::Request request) {
  if (auto reply = check_request(*state, request)) co_return std::move(*reply);
  const Config& config = state->config;
  const bool native = config.messages.mode == "native";
  auto read = read_messages(request, messages::RequestKind::CountTokens, !native);
  if (!read.ok()) co_return std::move(read).error();
  ReadMessages body = std::move(read).value();
  if (!native) {
    if (!body.parsed) co_return refused(400, body.parse_error);
    // The doubled braces are fmt's escape for single ones, so an estimate of 42 gives
    // {"input_tokens":42}.
    co_return http::Response::json(
        200, fmt::format(R"({{"input_tokens":{}}})", messages::estimate_input_tokens(*body.parsed)));
  }

  // The path is Routed whatever view.stream says, since a count is answered in one piece.
  NativeBody prepared = co_await prepare_native(*state, request.body, body.view, request.headers,
                                                guard::Path::Routed);
  if (prepared.reply) co_return std::move(*prepared.reply);
  // A request the guard keeps on this machine is not shown to the upstream, not even to count it.
  if (prepared.keep_local) {
    // Native mode did not read the records, so they are read now from the untouched request.body.
    // The client then gets the local estimate, or the 403 when the body lacks the needed shape.
    take_records(messages::read_request(request.body, messages::RequestKind::CountTokens), body);
    if (!body.parsed) co_return messages_error(403, "Request kept on this machine by the egress guard");
    co_return http::Response::json(
        200, fmt::format(R"({{"input_tokens":{}}})", messages::estimate_input_tokens(*body.parsed)));
  }

  http::ClientRequest post(messages_base(config) + "/v1/messages/count_tokens" + query_of(request),
                           upstream_headers(request.headers, Provider::Anthropic),
                           std::move(prepared.body));
  // Posts directly through the client, so a failed count becomes a 502 or 504 without the log line
  // and failure metric of post_upstream.
  auto sent = co_await state->client->post(std::move(post));
  if (!sent.ok()) co_return unreachable("the Messages upstream", sent.error());
  http::ClientResponse response = std::move(sent).value();
  auto answer = co_await response.read_all();
  if (!answer.ok()) co_return unreachable("the Messages upstream", answer.error());
  http::Response reply;
  // Error statuses are passed through too, with the upstream's own body, which is already in the
  // Messages API's form.
  reply.status = response.status;
  reply.headers = reply_headers(response.headers, false);
  reply.body = std::move(answer).value();
  co_return reply;
}

}  // namespace kestrane
