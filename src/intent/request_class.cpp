// What kind of request an agent sent, and which side made each tool call.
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

ToolCallSides::ToolCallSides(std::size_t capacity, std::chrono::steady_clock::duration keep,
                             Clock clock)
    : capacity_(capacity == 0 ? 1 : capacity), keep_(keep), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ToolCallSides::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ToolCallSides::expire(std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && now - order_.front().at > keep_) {
    by_id_.erase(order_.front().id);
    order_.pop_front();
  }
}

void ToolCallSides::remember(std::string_view id, Side side) {
  if (id.empty()) return;
  const auto at = now();
  std::lock_guard lock(mutex_);
  expire(at);
  if (auto found = by_id_.find(id); found != by_id_.end()) {
    // Newest again: moved to the end with its new side and time.
    found->second->side = side;
    found->second->at = at;
    order_.splice(order_.end(), order_, found->second);
    return;
  }
  if (order_.size() >= capacity_) {
    by_id_.erase(order_.front().id);
    order_.pop_front();
  }
  order_.push_back(Entry{std::string(id), side, at});
  auto last = std::prev(order_.end());
  by_id_.emplace(last->id, last);
}

std::optional<Side> ToolCallSides::side_of(std::string_view id) const {
  const auto at = now();
  std::lock_guard lock(mutex_);
  auto found = by_id_.find(id);
  if (found == by_id_.end() || at - found->second->at > keep_) return std::nullopt;
  return found->second->side;
}

std::size_t ToolCallSides::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace kestrane
