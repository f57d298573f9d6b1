// What kind of request an agent sent.
#include "intent/request_class.hpp"

#include "intent/user_text.hpp"

namespace kestrane {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view side_name(Side side) { return side == Side::Local ? "local" : "remote"; }

std::string_view request_class_name(RequestClass c) {
  switch (c) {
    case RequestClass::Auxiliary: return "auxiliary";
    case RequestClass::ToolContinuation: return "tool_continuation";
    case RequestClass::Ordinary: break;
  }
  return "ordinary";
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy with one backtrack point: the last '*' seen.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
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
    break;
  }
  for (; it != messages.rend() && it->role == MessageRole::Tool; ++it) {
    out.request_class = RequestClass::ToolContinuation;
    if (it->tool_call_id && !it->tool_call_id->empty()) out.tool_call_ids.push_back(*it->tool_call_id);
  }
  if (out.request_class == RequestClass::ToolContinuation) return out;

  const bool has_tools = request.tools && !request.tools->empty();
  if (has_tools) return out;
  for (const std::string& pattern : auxiliary_models) {
    if (glob_match(pattern, request.model)) {
      out.request_class = RequestClass::Auxiliary;
      out.pattern = pattern;
      break;
    }
  }
  return out;
}

}  // namespace kestrane
