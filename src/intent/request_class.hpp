// What kind of request an agent sent, decided before any intent: one of its
// small side requests, the answer to a tool call, or an ordinary turn.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"

namespace kestrane {

// Which model produced an answer.
enum class Side { Local, Remote };
std::string_view side_name(Side side);  // "local", "remote"


enum class RequestClass {
  Ordinary,          // intents and routing rules on the user's own words
  Auxiliary,         // no tools, and the model is one of routing.auxiliary-models
  ToolContinuation,  // the newest message answers a tool call
};
std::string_view request_class_name(RequestClass c);  // "ordinary", "auxiliary", "tool_continuation"

struct RequestClassification {
  RequestClass request_class = RequestClass::Ordinary;
  // Auxiliary: the pattern the model matched.
  std::string pattern;
  // ToolContinuation: the ids of the tool results at the end of the
  // conversation, newest first.
  std::vector<std::string> tool_call_ids;
};

// The newest messages decide: after dropping trailing instruction messages
// and user messages that hold none of the user's words (agents send their
// reminders there after a tool result), a tool message makes the request a
// tool continuation. Otherwise a request without tools whose model matches one
// of `auxiliary_models` is auxiliary. Pure.
RequestClassification classify_request(const ChatCompletionRequest& request,
                                       std::span<const std::string> auxiliary_models,
                                       std::span<const std::string> ignore_tags);

}  // namespace kestrane
