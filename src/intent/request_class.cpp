// What kind of request an agent sent.
#include "intent/request_class.hpp"

#include "types/glob.hpp"
#include "intent/user_text.hpp"

namespace kestrane {
// Classifies a request by walking its messages backwards with one iterator: the first loop skips
// trailing messages that bring no new turn, and the second collects tool results from where it
// stopped. The tool list and model name count only when there are none. The name functions map
// enum values to fixed text.
std::string_view side_name(Side side) { return side == Side::Local ? "local" : "remote"; }

std::string_view request_class_name(RequestClass c) {
  switch (c) {
    case RequestClass::Auxiliary: return "auxiliary";
    case RequestClass::ToolContinuation: return "tool_continuation";
    case RequestClass::Ordinary: break;
  }
  return "ordinary";
}

RequestClassification classify_request(const ChatCompletionRequest& request,
                                       std::span<const std::string> auxiliary_models,
                                       std::span<const std::string> ignore_tags) {
  RequestClassification out;
  const std::vector<ChatMessage>& messages = request.messages;
  auto it = messages.rbegin();
  for (; it != messages.rend(); ++it) {
    if (is_instruction_role(it->role)) continue;
    // Text, but none of it the user's: an agent's reminder, not a new turn.
    if (it->role == MessageRole::User && it->content.text_size() != 0 &&
        user_words(it->content, ignore_tags).empty()) {
      continue;
    }
    // A user message whose text size is zero also stops the walk, as a new turn.
    break;
  }
  // For user, assistant, tool A, tool B, reminder this collects B, then A, and stops at the
  // assistant. A result without an id still sets the class.
  for (; it != messages.rend() && it->role == MessageRole::Tool; ++it) {
    out.request_class = RequestClass::ToolContinuation;
    if (it->tool_call_id && !it->tool_call_id->empty()) out.tool_call_ids.push_back(*it->tool_call_id);
  }
  if (out.request_class == RequestClass::ToolContinuation) return out;

  const bool has_tools = request.tools && !request.tools->empty();
  if (has_tools) return out;
  for (const std::string& pattern : auxiliary_models) {
    if (glob_match(pattern, request.model, GlobCase::IgnoreAscii)) {
      out.request_class = RequestClass::Auxiliary;
      out.pattern = pattern;
      break;
    }
  }
  return out;
}

}  // namespace kestrane
