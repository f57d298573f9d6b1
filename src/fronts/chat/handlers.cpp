// The request handlers and the plain (non-streaming) chat paths.
#include "fronts/chat/handlers.hpp"



#include <chrono>
#include <utility>

#include "error/client_error.hpp"
#include "intent/fast_classifier.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "core/chat_rules.hpp"
#include "core/header_policy.hpp"
#include "core/egress.hpp"
#include "core/local_model.hpp"
#include "core/local_route.hpp"
#include "core/request_trace.hpp"
#include "core/request_images.hpp"
#include "core/timing.hpp"

namespace kestrane {

namespace {

// Answers the proxy's plain chat requests and its small status endpoints. A chat request is
// parsed, has its images processed, is counted, and then takes the streaming, bypass or routed
// path. The routed path tries the fast local plan first, then the remote forward or the pipeline,
// which picks a route of its own. Both functions that post upstream ask the egress guard before
// building the request, and the guard can block it or turn it local. Paths hand back a Result, and
// chat_request turns a failed one into a JSON error reply. Counters, stats and tool-call memory
// are shared through AppState.
constexpr std::string_view kTarget = "kestrane::server";

using boost::asio::awaitable;

// Token counts of a plain reply: nullopt when the body is not JSON; each count
// is 0 unless it is a non-negative integer.
struct PlainUsage {
  // Goes to the request counters together with completion, while tokens below goes to the cost
  // calculation.
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  TokenUsage tokens;
};
std::optional<PlainUsage> plain_usage(std::string_view body) {
  std::optional<UsageCounts> counts = scan_usage(body);
  if (!counts) return std::nullopt;
  // A JSON body that reports 12 prompt tokens and no completion count gives 12 and 0. That differs
  // from nullopt, which lets a caller tell an answer without counts from a body that is not JSON.
  return PlainUsage{counts->prompt_tokens.value_or(0), counts->completion_tokens.value_or(0),
                    counts->tokens()};
}

// The request is serialized here and only read, so callers can still use it afterwards. The
// headers are sent exactly as given, so they must already have passed the header policy.
http::ClientRequest chat_post(std::string url, const ChatCompletionRequest& request,
                              http::Headers headers) {
  http::ClientRequest out;
  out.url = std::move(url);
  out.headers = std::move(headers);
  out.body = write_json(request);
  return out;
}

// A plain answer of the remote API as the client gets it: its status, its
// headers as the header policy relays them (taken out of `response`), and
// its bytes, as JSON.
http::Response relayed_answer(http::ClientResponse& response, std::string body) {
  http::Response reply;
  reply.status = response.status;
  // The headers are moved out, so response.headers must not be read after this call. The status
  // was copied first and stays usable.
  reply.headers = reply_headers(std::move(response.headers), false);
  // Must follow the assignment above, which would otherwise overwrite it.
  set_header(reply.headers, "content-type", "application/json");
  reply.body = std::move(body);
  return reply;
}

// The slash is always added, so the configured base is expected to end without one: a base ending
// in "/v1" gives "/v1/chat/completions".
std::string upstream_chat_url(const Config& config) {
  return config.server.upstream_url + "/chat/completions";
}

const char* flag(bool b) { return b ? "true" : "false"; }

// A refused chat request leaves a trace: its status and the kind of reason
// the client got, never the reason's text (the reader's messages may quote
// the request), the body or its authorization.
void note_refused(const http::Response& reply) {
  metrics::registry().refused(reply.status);
  trace_path(metrics::RequestPath::Refused);
  // The code is read back from the finished reply. A reply without one is logged as "-", so the
  // log line keeps its two fields.
  const std::string code = reply_error_code(reply);
  log::warn(kTarget, "Chat request refused: {} {}", reply.status, code.empty() ? "-" : code);
}

}  // namespace

http::Response error_response(const Error& error) {
  return http::Response::json(error.http_status(), error.reply_body());
}

http::Response health_handler() {
  // The version is joined in by adjacent string literals, so KESTRANE_VERSION must be a string
  // literal macro. It is not escaped and must hold only characters that may stand inside a JSON
  // string.
  return http::Response::json(200,
                              R"({"service":"kestrane","status":"healthy","version":")" KESTRANE_VERSION R"("})");
}

http::Response models_handler(const AppState& state) {
  std::string body = R"({"data":[{"created":1700000000,"id":)";
  // Writes the quotes and the escapes itself, so the literals around it carry no quotes for the
  // id, and a model name containing a quote still gives valid JSON.
  append_json_string(body, state.config.llm.model);
  body.append(R"(,"object":"model","owned_by":"kestrane"}],"object":"list"})");
  return http::Response::json(200, std::move(body));
}

http::Response stats_handler(const AppState& state) {
  return http::Response::json(
      200, stats_document(state.config, *state.requests_processed, *state.stats));
}

awaitable<http::Response> chat_completions_handler(SharedState state, http::Request request) {
  // The trace reads the state and the request, so it has to be made before the next line moves
  // both away.
  auto trace = start_trace(*state, request, metrics::Api::Chat);
  // This only creates the coroutine. Its body starts when it is awaited, so the parsing, routing
  // and counting inside chat_request happen under run_traced.
  auto work = chat_request(std::move(state), std::move(request));
  co_return co_await run_traced(std::move(trace), std::move(work));
}

awaitable<http::Response> chat_request(SharedState state, http::Request request) {
  auto parsed = read_chat_body(
      request, ReadOptions{.keep_unknown_members = state->config.server.forward_unknown_fields});
  // A request refused here never reaches the processed and accepted counters below. It is counted
  // as refused instead.
  if (!parsed.ok()) {
    note_refused(parsed.error());
    co_return std::move(parsed).error();
  }
  ChatCompletionRequest chat = std::move(parsed).value();
  // A reply from the image step ends the request before it is counted as processed.
  if (auto refused = co_await process_request_images(*state, chat)) co_return std::move(*refused);

  // Both values come from the original HTTP request, since the parsed chat body carries no
  // headers. The authorization is kept apart because the guard needs it by itself.
  ChatCaller caller{read_authorization(request.headers),
                    upstream_headers(request.headers, Provider::OpenAI)};
  state->requests_processed->increment();
  metrics::registry().accepted(metrics::Api::Chat);
  bool bypass = read_bypass(request.headers);
  // A missing stream member means a plain reply.
  bool stream = chat.stream.value_or(false);
  log::info(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}",
            chat.model, chat.messages.size(), flag(stream), flag(bypass));
  // Has to run before the branches below, which move chat away.
  trace_chat_request(chat, bypass);

  // Exactly one branch below fills this, so dereferencing it afterwards is valid. Stream is tested
  // first: a request that asks for both streaming and bypass takes the streaming path.
  std::optional<Result<http::Response>> reply;
  if (stream) {
    reply.emplace(co_await stream_chat_completions(state, std::move(chat), std::move(caller)));
  } else if (bypass) {
    reply.emplace(co_await upstream_passthrough(state, std::move(chat), std::move(caller)));
  } else {
    reply.emplace(co_await route_plain_request(state, std::move(chat), std::move(caller)));
  }
  if (!reply->ok()) co_return error_response(reply->error());
  co_return std::move(*reply).value();
}

awaitable<Result<http::Response>> upstream_passthrough(SharedState state,
                                                       ChatCompletionRequest request,
                                                       ChatCaller caller) {
  // The guard decides before the body is built and posted, so a blocked request causes no upstream
  // call. Bypass skips the routing, not this check.
  EgressStep egress = guard_egress(*state, request, caller.authorization, guard::Path::Bypass);
  if (egress.kind == EgressStep::Kind::Block) co_return std::move(*egress.reply);
  if (egress.kind == EgressStep::Kind::Local) {
    co_return co_await local_llm_passthrough(std::move(request), std::move(state));
  }
  std::string model = modified_model_name(request.model);
  auto started = Clock::now();
  http::ClientRequest post = chat_post(upstream_chat_url(state->config), request, std::move(caller.headers));
  // Taken before post is moved into the client, because the size is needed later for the metrics.
  const std::size_t request_bytes = post.body.size();
  auto sent = co_await state->client->post(std::move(post));
  // Fails only when no response was obtained. An HTTP error status such as 429 is an ordinary
  // response and is relayed to the client further down.
  if (!sent.ok()) {
    metrics::registry().failed(metrics::Peer::Upstream);
    co_return Error::upstream("Failed to call upstream: " + sent.error().display());
  }
  http::ClientResponse response = std::move(sent).value();
  auto body = co_await response.read_all();
  if (!body.ok()) {
    metrics::registry().failed(metrics::Peer::Upstream);
    co_return Error::upstream("Failed to read upstream response: " + body.error().display());
  }
  metrics::registry().answer(metrics::Path::Bypass, metrics::Peer::Upstream, response.status,
                             Clock::now() - started, request_bytes, body.value().size());
  // A body that is not JSON counts as zero tokens, so the bypassed request itself is still
  // counted. forward_upstream instead skips its counts for such a body.
  PlainUsage usage = plain_usage(body.value()).value_or(PlainUsage{});
  count_bypass(*state->stats, model, usage.prompt, usage.completion);
  // The last argument is false for a remote answer and true for a local one, as in answer_locally.
  count_cost(*state->stats, state->config.pricing, current_trace(), model, usage.tokens, false);
  co_return relayed_answer(response, std::move(body).value());
}

namespace {

// The local model's plain answer, relayed and counted; nullopt when it could
// not be reached (nothing was sent). `pipeline_route` counts it also as an
// answer of the pipeline's local route.
awaitable<std::optional<Result<http::Response>>> answer_locally(SharedState state,
                                                                ChatCompletionRequest request,
                                                                bool pipeline_route) {
  using Reply = std::optional<Result<http::Response>>;
  std::string model = modified_model_name(request.model);
  auto started = Clock::now();
  LocalReply local = co_await post_to_local(state, request);
  // The empty result is kept for this case alone, because it tells the caller that the request may
  // be handled in another way.
  if (local.kind == LocalReply::Kind::Unreachable) co_return Reply();
  // Failed is an answer, not an empty result: the error goes to the client.
  if (local.kind == LocalReply::Kind::Failed) co_return Reply(std::move(*local.error));
  http::ClientResponse response = std::move(*local.response);
  auto body = co_await response.read_all();
  if (!body.ok()) {
    metrics::registry().failed(metrics::Peer::Local);
    // The model had already taken the request when the read failed, so this is returned as an
    // error and not as unreachable.
    co_return Reply(Error::llm("Failed to read local model response: " + body.error().display()));
  }
  metrics::registry().answer(metrics::Path::Local, metrics::Peer::Local, response.status,
                             Clock::now() - started, local.request_bytes, body.value().size());
  // Needs the body intact, so it must come before the move in the final return.
  remember_local_calls(*state->tool_call_sides, body.value());
  std::optional<PlainUsage> usage = plain_usage(body.value());
  // Estimated from the messages that were sent to the model. Other callers do not need it, so they
  // get 0 and it goes unused.
  const std::uint64_t estimate = pipeline_route ? estimate_prompt_tokens(request.messages) : 0;
  if (usage) {
    count_llm(*state->stats, model, usage->prompt, usage->completion);
    count_cost(*state->stats, state->config.pricing, current_trace(), model, usage->tokens, true);
  }
  // Stands outside the usage check, so an answer of the pipeline's local route is counted even
  // when its body is not JSON.
  if (pipeline_route) count_local_answer(*state->stats, estimate);
  log::info(kTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model,
            seconds_since(started));
  // Only the status and body are passed on. The local server's own headers are left behind.
  co_return Reply(http::Response::json(response.status, std::move(body).value()));
}

// Declared early because forward_as_remote_only calls it before its definition. Both unnamed
// namespaces are the same one within this source file.
awaitable<Result<http::Response>> forward_upstream(SharedState state,
                                                   ChatCompletionRequest request,
                                                   ChatCaller caller);

// A request that goes remote without the pipeline (meant for the local
// model, or sent remote by its class), as the remote-only route sends it:
// tool outputs shortened when compression is on.
awaitable<Result<http::Response>> forward_as_remote_only(SharedState state,
                                                         ChatCompletionRequest request,
                                                         ChatCaller caller) {
  // Shortens the messages in place, so it must run before forward_upstream, where the guard reads
  // them and the body is written. The division drops any remainder smaller than one token.
  note_saved_tokens(SavedReason::Compression,
                    state->pipeline.shorten_tool_outputs(request.messages) / kBytesPerToken);
  co_return co_await forward_upstream(std::move(state), std::move(request),
                                      std::move(caller));
}

}  // namespace

awaitable<Result<http::Response>> route_plain_request(SharedState state,
                                                      ChatCompletionRequest request,
                                                      ChatCaller caller) {
  LocalPlan plan = plan_fast_local(*state, request, /*streaming=*/false);
  if (plan.log_line) log::info(kTarget, "{}", *plan.log_line);
  // Must come before plan.request is moved into the local call.
  trace_local_plan(plan);
  // A conversation too long for the local model goes to the normal path,
  // which decides again and counts where it went.
  auto outcome = co_await follow_local_plan<Result<http::Response>>(
      *state, plan, answer_locally(state, std::move(plan.request), false), /*count_no_fit=*/false);
  if (outcome.reply) co_return std::move(*outcome.reply);
  // Tests whether a value is present, not what it is: a contained false still refuses. The value
  // itself is handed on to refuse_local.
  if (outcome.refuse_no_fit) co_return refuse_local(*state, *outcome.refuse_no_fit);
  if (outcome.unreachable) {
    // Sends the client's own request, which was kept apart from plan.request for this case.
    co_return co_await forward_as_remote_only(std::move(state), std::move(request), std::move(caller));
  }
  // A class decided the side: the pipeline must not send it local again. It
  // leaves as the remote-only route sends it, so that a tool output is
  // shortened the same way whichever road its turn takes.
  if (plan.request_class != RequestClass::Ordinary) {
    co_return co_await forward_as_remote_only(std::move(state), std::move(request), std::move(caller));
  }
  co_return co_await non_stream_chat_completions(std::move(state), std::move(request),
                                                 std::move(caller));
}

awaitable<Result<http::Response>> local_llm_passthrough(ChatCompletionRequest request,
                                                        SharedState state) {
  auto answer = co_await answer_locally(state, std::move(request), false);
  // There is no remote fallback here. The callers above come this way because the guard kept the
  // request local, so an unreachable model has to end in a refusal.
  if (!answer) co_return refuse_local(*state, false);
  co_return std::move(*answer);
}

namespace {

// The plain upstream forward of the normal path.
awaitable<Result<http::Response>> forward_upstream(SharedState state,
                                                   ChatCompletionRequest request,
                                                   ChatCaller caller) {
  // This check covers the remote sends of the routed paths, since they all pass through this
  // function. The path value tells the guard which road the request took.
  EgressStep egress = guard_egress(*state, request, caller.authorization, guard::Path::Routed);
  if (egress.kind == EgressStep::Kind::Block) co_return std::move(*egress.reply);
  if (egress.kind == EgressStep::Kind::Local) {
    co_return co_await local_llm_passthrough(std::move(request), std::move(state));
  }
  std::string model = modified_model_name(request.model);
  std::uint64_t body_bytes = estimate_body_bytes(request.messages);
  auto started = Clock::now();
  http::ClientRequest post = chat_post(upstream_chat_url(state->config), request, std::move(caller.headers));
  const std::size_t request_bytes = post.body.size();
  auto sent = co_await state->client->post(std::move(post));
  // Asked only after a failed send. When the client has gone away, the failure is not the
  // upstream's, so it is neither counted nor logged as an error.
  if (!sent.ok() && co_await http::client_gone()) {
    co_return Error::upstream("Failed to call upstream: " + sent.error().display());
  }
  if (!sent.ok()) {
    const ClientError& e = sent.error();
    metrics::registry().failed(metrics::Peer::Upstream);
    log::error(kTarget,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
               "timeout={}): {}",
               model, seconds_since(started), body_bytes, flag(e.is_connect()),
               flag(e.is_timeout()), error_chain(e));
    co_return Error::upstream("Failed to call upstream: " + e.display());
  }
  http::ClientResponse response = std::move(sent).value();
  auto body = co_await response.read_all();
  if (!body.ok()) {
    metrics::registry().failed(metrics::Peer::Upstream);
    co_return Error::upstream("Failed to read upstream response: " + body.error().display());
  }
  metrics::registry().answer(metrics::Path::Remote, metrics::Peer::Upstream, response.status,
                             Clock::now() - started, request_bytes, body.value().size());
  // Token and cost counts are skipped when the body is not JSON. The answer metric above is
  // recorded either way.
  if (auto usage = plain_usage(body.value())) {
    count_remote(*state->stats, model, usage->prompt, usage->completion);
    count_cost(*state->stats, state->config.pricing, current_trace(), model, usage->tokens, false);
  }
  co_return relayed_answer(response, std::move(body).value());
}


}  // namespace

awaitable<Result<http::Response>> non_stream_chat_completions(SharedState state,
                                                              ChatCompletionRequest request,
                                                              ChatCaller caller) {
  ProcessRequest input;
  // Copied rather than moved, because the request is still needed if the pipeline fails and for
  // the sends below.
  input.messages = request.messages;
  input.tools = request.tools;
  auto processed = co_await state->pipeline.process(std::move(input));
  if (!processed.ok()) {
    log::error(kTarget, "Pipeline error: {}", processed.error().display());
    // A pipeline failure does not fail the request: it is forwarded with its original messages,
    // and forward_upstream still runs the guard.
    co_return co_await forward_upstream(std::move(state), std::move(request),
                                        std::move(caller));
  }
  PipelineResult result = std::move(processed).value();
  trace_pipeline(result);
  log::info(kTarget, "Intent: {}, Route: {}, Local: {}", result.classification.intent.name(),
            result.route.name(), flag(result.use_local));

  switch (result.route) {
    case Route::LocalThenRemote:
    case Route::RemoteOnly:
      // Only the messages are replaced by the pipeline's. The model, tools and other members stay
      // as the client sent them.
      request.messages = std::move(result.messages);
      co_return co_await forward_upstream(std::move(state), std::move(request),
                                          std::move(caller));
    case Route::LocalOnly: {
      if (!result.local_commands.empty()) {
        log::info(kTarget, "Pre-executing {} local commands", result.local_commands.size());
      }
      // Built by hand from the pipeline's decision, so that follow_local_plan can treat it like a
      // plan from the fast route.
      LocalPlan plan;
      plan.classification = result.classification;
      // Set when the intent's name is on the configured local-only list.
      plan.must_stay_local = lists_intent(state->config.routing.local_only_intents,
                                          result.classification.intent.name());
      LocalFit fitted = fit_request(
          request, local_context_tokens(state->config, local_route_context(*state)));
      if (fitted.messages) {
        plan.kind = LocalPlan::Kind::Local;
        // A copy, so that the untouched request can still go remote if the local model cannot be
        // reached. Only the copy gets the local model's name and the fitted messages.
        plan.request = request;
        plan.request.model = state->config.llm.model;
        plan.request.messages = std::move(*fitted.messages);
      } else {
        plan.kind = LocalPlan::Kind::NoFit;
        log::info(kTarget, "Local route: the conversation does not fit the local context with "
                           "its last user message");
      }
      // The local call is created here but runs only once it is awaited. Its true argument marks
      // the answer as one of the pipeline's local route.
      auto outcome = co_await follow_local_plan<Result<http::Response>>(
          *state, plan, answer_locally(state, std::move(plan.request), true));
      if (outcome.reply) co_return std::move(*outcome.reply);
      if (outcome.refuse_no_fit) co_return refuse_local(*state, *outcome.refuse_no_fit);
      // Reached when there is neither a local reply nor a refusal. It sends the client's messages
      // rather than the pipeline's, so tool outputs are shortened on the way.
      co_return co_await forward_as_remote_only(std::move(state), std::move(request),
                                                std::move(caller));
    }
    case Route::Cached:
      co_return http::Response::json(200, cache_answer());
  }
  // Every case above returns, so this is reached only by a route value outside the listed ones. It
  // keeps the coroutine from ending without a result.
  co_return http::Response::json(200, cache_answer());
}

}  // namespace kestrane
