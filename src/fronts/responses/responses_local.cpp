// The local route of the Responses front: the shared fast local rule on the
// request converted to chat completions, the local model's answer converted back.
#include "fronts/responses/responses_local.hpp"


#include <fmt/format.h>

#include <chrono>

#include "json/codec.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "responses/answer.hpp"
#include "responses/request.hpp"
#include "core/egress.hpp"
#include "core/header_policy.hpp"
#include "core/local_model.hpp"
#include "core/local_route.hpp"
#include "core/request_images.hpp"
#include "core/request_trace.hpp"
#include "fronts/responses/responses_handler.hpp"
#include "core/timing.hpp"

namespace kestrane {

namespace {

// Serves a Responses request from the local model by way of the chat completions shape.
// try_local_responses converts the body, settles on a plan according to the reason it was given,
// and hands follow_local_plan a coroutine that makes the call. That coroutine, answer_locally,
// posts the request and returns a converted stream, a converted JSON answer or an error reply. An
// empty optional passes through both functions and means that no local reply was produced, which
// leaves the request to the remote API.
constexpr std::string_view kTarget = "kestrane::server";
using boost::asio::awaitable;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The message of a local model's refusal: its error message when it sent one.
std::string refusal_message(int status, std::string_view body) {
  // The nested form wins over the bare one: {"error":{"message":"too long"}} and {"error":"too
  // long"} both give "too long". A body that is not JSON, or whose error holds no string in either
  // place, falls through to the status line below.
  if (auto parsed = read_json_value(body); parsed.ok()) {
    if (const JsonValue* error = parsed.value().find("error")) {
      if (const JsonValue* m = error->find("message"); m && m->as_string()) return *m->as_string();
      if (const std::string* s = error->as_string()) return *s;
    }
  }
  return "The local model answered " + http::status_text(status);
}

}  // namespace

namespace {

// The local model's answer to `request` in the Responses shape; nullopt when
// the local model could not be reached (nothing was sent).
awaitable<std::optional<http::Response>> answer_locally(std::shared_ptr<const AppState> state,
                                                        ChatCompletionRequest request, bool stream) {
  using Reply = std::optional<http::Response>;
  const Config& config = state->config;
  // Images are dealt with before anything is posted, so a refused image costs no model call and
  // comes back under its own status.
  if (auto refused = co_await process_request_images(*state, request)) {
    co_return Reply(responses_error(refused->status, reply_error_message(*refused), "invalid_image"));
  }
  if (stream) {
    request.stream = true;
    // Options the client already sent are kept and only include_usage is forced on. The stream's
    // token counts come from the usage the model reports, so without it the tokens of a streamed
    // answer would go uncounted.
    if (!request.stream_options) request.stream_options.emplace();
    request.stream_options->include_usage = true;
  }
  auto started = Clock::now();
  LocalReply reply = co_await post_to_local(state, request);
  // Unreachable is the one outcome that gives an empty reply and so leaves another route open. The
  // Failed branch below gives the client an error instead.
  if (reply.kind == LocalReply::Kind::Unreachable) co_return Reply();
  if (reply.kind == LocalReply::Kind::Failed || !reply.response) {
    co_return Reply(responses_error(reply.error ? *reply.error
                                                : Error::upstream("Failed to call local LLM")));
  }
  http::ClientResponse response = std::move(*reply.response);
  const std::string& model = config.llm.model;
  const bool success = response.status >= 200 && response.status <= 299;
  // Only a 2xx answer is streamed. A refusal to a streaming request goes on to the code below,
  // which reads its whole body and answers with an ordinary error reply.
  if (stream && success) {
    metrics::registry().answered(metrics::Peer::Local, response.status);
    count_stream(*state->stats, true, model);
    http::Response out;
    // Any 2xx from the model becomes a plain 200 here, so a 201 is not passed on.
    out.status = 200;
    out.headers = reply_headers({}, true);
    // The body moves into the stream, so the token counts and the outcome of this answer are
    // settled there, after this coroutine has returned.
    out.stream = make_local_stream(std::move(response.body), model, state->stats, new_response_id(),
                                   config.pricing, state->tool_call_sides, started,
                                   std::chrono::seconds(config.llm.keepalive_secs));
    co_return Reply(std::move(out));
  }
  auto answer = co_await response.read_all();
  if (!answer.ok()) {
    metrics::registry().failed(metrics::Peer::Local);
    co_return Reply(responses_error(
        Error::upstream("Failed to read local LLM response: " + answer.error().display())));
  }
  // Recorded before the status is judged, so that refusals are measured along with successful
  // answers.
  metrics::registry().answer(metrics::Path::Local, metrics::Peer::Local, response.status,
                             Clock::now() - started, reply.request_bytes, answer.value().size());
  remember_local_calls(*state->tool_call_sides, answer.value());
  if (!success) {
    log::error(kTarget, "Local LLM answered {} to a Responses request", http::status_text(response.status));
    co_return Reply(responses_error(response.status, refusal_message(response.status, answer.value()),
                                    "local_model_error"));
  }
  // The answer carries a fresh id, the configured model name and the current time in whole Unix
  // seconds, rather than what the model said of itself.
  responses::ResponseIdentity identity{
      new_response_id(), model,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()};
  auto converted_answer = responses::chat_answer_to_response(answer.value(), identity);
  if (!converted_answer.ok()) {
    co_return Reply(responses_error(
        Error::upstream("Unusable local LLM answer: " + converted_answer.error().message)));
  }
  // Usage is read back from the converted answer, so it is already in the Responses form. An
  // answer without usage is still counted, with a default usage in its place.
  if (auto usage = read_json_value(converted_answer.value()); usage.ok()) {
    responses::ResponsesUsage u = responses::read_usage(usage.value()).value_or(responses::ResponsesUsage{});
    count_llm(*state->stats, model, u.input_tokens, u.output_tokens);
    count_cost(*state->stats, config.pricing, current_trace(), model, u.tokens(), true);
  }
  log::info(kTarget, "Local LLM Responses complete (model={} elapsed={:.1f}s)", model, seconds_since(started));
  co_return Reply(http::Response::json(200, std::move(converted_answer).value()));
}

}  // namespace

// The body is held by reference and the coroutine starts only when awaited, so the caller must
// keep the body alive until the await ends.
awaitable<std::optional<http::Response>> try_local_responses(std::shared_ptr<const AppState> state,
                                                             const JsonValue& body, bool stream,
                                                             LocalReason reason) {
  const Config& config = state->config;
  auto converted = responses::to_chat_request(body);
  if (!converted.ok()) {
    // The remote API judges what the converter cannot read; a request that
    // must stay here is refused.
    if (reason == LocalReason::Classifier) co_return std::nullopt;
    co_return responses_error(400, converted.error(), "invalid_request");
  }
  ChatCompletionRequest chat = std::move(converted.value().request);

  LocalPlan plan;
  if (reason == LocalReason::Classifier) {
    // The classifier may choose any kind of plan, and its choice is traced whether or not the
    // request stays here.
    plan = plan_fast_local(*state, chat, stream);
    if (plan.log_line) log::info(kTarget, "{}", *plan.log_line);
    trace_chat_request(chat, false);
    trace_local_plan(plan);
  } else {
    // For the guard there is nothing to decide: the plan is fixed to Local and marked as bound to
    // this machine. The configured model name replaces the one from the request.
    plan.kind = LocalPlan::Kind::Local;
    plan.must_stay_local = true;
    plan.request = std::move(chat);
    plan.request.model = config.llm.model;
  }
  // The request was moved out of the conversion result above, but the list of dropped tools is a
  // separate member and can still be read.
  if (plan.kind == LocalPlan::Kind::Local && !converted.value().dropped_tools.empty()) {
    log::debug(kTarget, "Responses tools the local model cannot run are left out: {}",
               joined(converted.value().dropped_tools));
  }
  // Calling answer_locally sends nothing yet, because an awaitable's body runs only once it is
  // awaited. The request is moved into that coroutine here, so plan.request must not be read
  // afterwards.
  auto outcome = co_await follow_local_plan<http::Response>(
      *state, plan, answer_locally(state, std::move(plan.request), stream));
  // A request that does not fit is turned into a refusal before the reply is looked at, since an
  // empty reply would send it to the remote API.
  if (outcome.refuse_no_fit) co_return responses_error(refuse_local(*state, *outcome.refuse_no_fit));
  co_return std::move(outcome.reply);
}

}  // namespace kestrane
