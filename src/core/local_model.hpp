// The local route shared by every front (chat completions, Messages, Responses):
// which requests the local model answers, the call to it, and the fallback to
// the remote API when it cannot be reached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "http/client.hpp"
#include "intent/request_class.hpp"
#include "intent/tool_call_sides.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace kestrane {

struct AppState;
struct Config;

// Where the keyword classification sends a chat-shaped request.
struct LocalPlan {
  enum class Kind {
    Remote,      // not for the local model: the front's remote path
    Local,       // `request` (fitted, local model name) goes to the local model
    NoFit,       // meant for the local model, but its conversation does not fit
  };
  Kind kind = Kind::Remote;
  IntentClassification classification;
  // The intent is listed in routing.local-only-intents: never sent remote.
  bool must_stay_local = false;
  // Local: the request as the local model receives it.
  ChatCompletionRequest request;
  // The INFO line to log (target kestrane::server), if any.
  std::optional<std::string> log_line;
  // Which class of request decided, and why it goes where it goes: the class
  // or rule and its evidence, for the record and the log.
  RequestClass request_class = RequestClass::Ordinary;
  std::string reason;
};

// The fast local rule for a front that has its conversation as chat messages:
// the keyword classifier on the last user message; an intent listed in
// routing.fast-local-intents at or above routing.confidence-threshold, or in
// routing.local-only-intents, goes local when the conversation fitted to the
// local budget still holds that message whole. `streaming` picks the log text.
LocalPlan plan_fast_local(const Config& config, const ChatCompletionRequest& request,
                          bool streaming);

// The answer of the local model to one chat request, or why there is none.
struct LocalReply {
  enum class Kind {
    Answered,     // `response` holds its status, headers and (unread) body
    Unreachable,  // nothing was sent: connect refused or timed out, or known down
    Failed,       // sent, but no usable answer (read failure, time-out after sending)
  };
  Kind kind = Kind::Failed;
  std::optional<http::ClientResponse> response;
  // Bytes of the request body sent (0 when nothing was sent).
  std::size_t request_bytes = 0;
  // Unreachable / Failed: the error for the client ("local model ..." message).
  std::optional<Error> error;
};

// Posts `request` (already carrying the local model name) to llm.endpoint
// without any client credential. A request is not sent when the endpoint is
// known to be down (the periodic check failed and no request has got through
// since): that is Unreachable at once.
boost::asio::awaitable<LocalReply> post_to_local(std::shared_ptr<const AppState> state,
                                                 const ChatCompletionRequest& request);

// Remembers every tool call in a chat answer of the local model (a plain
// body, or one stream event's data) as the local model's, so that the call's
// result goes back to it.
void remember_local_calls(ToolCallSides& sides, std::string_view chat_json);

// Whether an Unreachable local model sends the request remote: the setting
// routing.local-unavailable-fallback-to-remote and not must_stay_local.
bool may_fall_back_to_remote(const Config& config, const LocalPlan& plan);

// The 503 for a request that must stay on this machine but cannot be served
// there (`no_fit`: the conversation does not fit; otherwise not reachable).
Error local_unavailable_error(bool no_fit);

// The same error for a request refused that way, counted in the statistics.
Error refuse_local(const AppState& state, bool no_fit);

// Counts a request meant for the local model that goes remote because the
// local model cannot be reached; the first one logs one WARN line.
void note_unreachable_fallback(const AppState& state);
// Counts a request meant for the local model that goes remote because its
// conversation does not fit the local context.
void note_no_fit_fallback(const AppState& state);

// What the fast local rule's decision came to on a front.
template <class Reply>
struct LocalOutcome {
  // The local model's answer.
  std::optional<Reply> reply;
  // The request must stay on this machine but cannot be served here: the
  // front refuses it (true: its conversation does not fit; false: the local
  // model cannot be reached).
  std::optional<bool> refuse_no_fit;
  // Neither: the request goes remote, because the local model could not be
  // reached (rather than because its conversation does not fit, or because
  // the rule never meant it for the local model).
  bool unreachable = false;
};

// The one place every front follows the plan: Local awaits `answer` (the
// front's call of the local model with the plan's request, which gives
// nullopt when the local model could not be reached; not started otherwise),
// and the fallbacks to the remote API are counted, the one for a
// conversation that does not fit unless `count_no_fit` is false (a path that
// decides again counts where the request goes). `State` is AppState.
template <class Reply, class State>
boost::asio::awaitable<LocalOutcome<Reply>> follow_local_plan(
    const State& state, const LocalPlan& plan, boost::asio::awaitable<std::optional<Reply>> answer,
    bool count_no_fit = true) {
  LocalOutcome<Reply> out;
  if (plan.kind == LocalPlan::Kind::Local) {
    out.reply = co_await std::move(answer);
    if (out.reply) co_return out;
    if (!may_fall_back_to_remote(state.config, plan)) {
      out.refuse_no_fit = false;
      co_return out;
    }
    note_unreachable_fallback(state);
    out.unreachable = true;
  } else if (plan.kind == LocalPlan::Kind::NoFit) {
    if (plan.must_stay_local) {
      out.refuse_no_fit = true;
      co_return out;
    }
    if (count_no_fit) note_no_fit_fallback(state);
  }
  co_return out;
}

}  // namespace kestrane
