// Streaming chat completions: fast route, statistics, the request to the local
// model or the upstream, and the reply relayed through SseTapStream.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "error/client_error.hpp"
#include "intent/fast_classifier.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "core/chat_rules.hpp"
#include "core/egress.hpp"
#include "fronts/chat/handlers.hpp"
#include "core/local_model.hpp"
#include "core/local_route.hpp"
#include "core/probe.hpp"
#include "core/request_trace.hpp"
#include "core/header_policy.hpp"
#include "core/relay_stream.hpp"
#include "fronts/chat/chat_events.hpp"
#include "core/timing.hpp"

namespace kestrane {

namespace {
constexpr std::string_view kTarget = "kestrane::server";
const char* flag(bool b) { return b ? "true" : "false"; }

// A reply outside 200 to 299: its status and headers as the header policy
// relays them, and its body bytes as they arrive.
http::Response relayed_failure(http::ClientResponse response) {
  http::Response reply;
  reply.status = response.status;
  reply.headers = reply_headers(response.headers, false);
  reply.stream = std::move(response.body);
  return reply;
}
}  // namespace

namespace {

// Sends a streaming request to the local model (`local`) or the upstream and
// answers with the relayed events. nullopt: the local model could not be
// reached and nothing was sent, so the caller may send the request elsewhere.
boost::asio::awaitable<std::optional<Result<http::Response>>> open_stream(
    SharedState state, ChatCompletionRequest request, ChatCaller caller,
    bool local) {
  using Reply = std::optional<Result<http::Response>>;
  const Config& config = state->config;
  std::string model = modified_model_name(request.model);
  auto started = Clock::now();

  // Usage is asked for unless the client said itself whether it wants it; the
  // event that then reports it is the proxy's own and does not reach the client.
  const bool proxy_asked_usage = !request.stream_options || !request.stream_options->include_usage;
  if (!request.stream_options) request.stream_options.emplace();
  if (proxy_asked_usage) request.stream_options->include_usage = true;
  std::uint64_t body_bytes = estimate_body_bytes(request.messages);
  const metrics::Peer peer = local ? metrics::Peer::Local : metrics::Peer::Upstream;

  std::optional<Result<http::ClientResponse, ClientError>> sent;
  if (local) {
    LocalReply reply = co_await post_to_local(state, request);
    if (reply.kind == LocalReply::Kind::Unreachable) co_return Reply();
    count_stream(*state->stats, true, config.llm.model);
    // Failures are logged and counted where the local model is called.
    if (reply.kind == LocalReply::Kind::Failed) co_return Reply(std::move(*reply.error));
    metrics::registry().sent(reply.request_bytes);
    sent.emplace(std::move(*reply.response));
  } else {
    count_stream(*state->stats, false, model);
    http::ClientRequest post;
    post.url = fmt::format("{}/chat/completions", config.server.upstream_url);
    post.body = write_json(request);
    // The client's credential goes to the upstream only.
    post.headers = std::move(caller.headers);
    metrics::registry().sent(post.body.size());
    sent.emplace(co_await state->client->post(std::move(post)));
    if (!sent->ok() && co_await http::client_gone()) {
      co_return Reply(Error::upstream("Failed to call upstream: " + sent->error().display()));
    }
    if (!sent->ok()) {
      const ClientError& e = sent->error();
      metrics::registry().failed(peer);
      log::error(kTarget,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                 "timeout={} body={} decode={}): {} | debug: {}",
                 model, seconds_since(started), body_bytes, flag(e.is_connect()),
                 flag(e.is_timeout()), flag(e.is_body()), flag(e.is_decode()), error_chain(e),
                 e.debug());
      probe_upstream(co_await boost::asio::this_coro::executor,
                     upstream_probe_target(config.server.upstream_url));
      co_return Reply(Error::upstream("Failed to call upstream: " + e.display()));
    }
  }

  http::ClientResponse response = std::move(*sent).value();
  metrics::registry().answered(peer, response.status);
  if (response.status < 200 || response.status > 299) {
    log::error(kTarget, "Stream {} returned non-2xx: {} (model={} local={})",
               local ? "local model" : "upstream", http::status_text(response.status), model,
               flag(local));
    // A failure is not a stream: the client gets it as sent, so that its
    // library raises the matching error (401, 429 with Retry-After, ...).
    co_return Reply(relayed_failure(std::move(response)));
  }

  http::Response reply;
  reply.status = response.status;
  reply.headers = reply_headers(local ? http::Headers{} : response.headers, true);
  RelayOptions options;
  options.model = local ? config.llm.model : model;
  options.local = local;
  options.sent_at = started;
  options.prices = config.pricing;
  if (local) {
    options.local_calls = state->tool_call_sides;
    options.keepalive = std::chrono::seconds(config.llm.keepalive_secs);
  }
  reply.stream = std::make_unique<RelayStream>(std::move(response.body),
                                               chat_stream_events(proxy_asked_usage), state->stats,
                                               std::move(options));
  co_return Reply(std::move(reply));
}

}  // namespace

boost::asio::awaitable<Result<http::Response>> stream_chat_completions(
    SharedState state, ChatCompletionRequest request, ChatCaller caller) {
  LocalPlan plan = plan_fast_local(*state, request, /*streaming=*/true);
  if (plan.log_line) log::info(kTarget, "{}", *plan.log_line);
  trace_local_plan(plan);

  auto outcome = co_await follow_local_plan<Result<http::Response>>(
      *state, plan, open_stream(state, std::move(plan.request), ChatCaller{}, true));
  if (outcome.reply) co_return std::move(*outcome.reply);
  if (outcome.refuse_no_fit) co_return refuse_local(*state, *outcome.refuse_no_fit);

  // A tool output leaves shortened the same way whichever road its turn takes
  // (plain or streamed), before the guard reads it, as on the plain path.
  const std::uint64_t removed = state->pipeline.shorten_tool_outputs(request.messages);

  // Findings with the local action turn the request into a local one here.
  EgressStep egress = guard_egress(*state, request, caller.authorization, guard::Path::Stream);
  if (egress.kind == EgressStep::Kind::Block) co_return std::move(*egress.reply);
  const bool local = egress.kind == EgressStep::Kind::Local;
  if (local) caller = ChatCaller{};
  if (!local) note_saved_tokens(SavedReason::Compression, removed / kBytesPerToken);
  auto answered = co_await open_stream(state, std::move(request), std::move(caller), local);
  if (!answered) co_return refuse_local(*state, false);
  co_return std::move(*answered);
}

}  // namespace kestrane
