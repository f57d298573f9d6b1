// Text views of message content and the names of message roles.
#include "types/chat.hpp"

#include <algorithm>
#include <functional>

namespace kestrane {

std::string_view role_name(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
    case MessageRole::Developer: return "developer";
  }
  return "user";
}

namespace {

// Calls fn with each text part's text, in order.
template <class Fn>
void for_each_text(const std::vector<ContentPart>& parts, Fn&& fn) {
  for (const ContentPart& part : parts) {
    if (const auto* text = std::get_if<ContentPart::Text>(&part.part)) fn(text->text);
  }
}

}  // namespace

std::string MessageContent::text_content() const {
  if (const std::string* t = text()) return *t;
  if (is_none()) return {};
  std::string out;
  out.reserve(text_size());
  bool first = true;
  for_each_text(*parts(), [&](const std::string& piece) {
    if (!first) out.push_back('\n');
    out.append(piece);
    first = false;
  });
  return out;
}

std::size_t MessageContent::text_size() const {
  if (const std::string* t = text()) return t->size();
  if (is_none()) return 0;
  std::size_t size = 0;
  std::size_t count = 0;
  for_each_text(*parts(), [&](const std::string& piece) {
    size += piece.size();
    ++count;
  });
  return count == 0 ? 0 : size + count - 1;
}

bool MessageContent::contains(std::string_view pattern) const {
  if (pattern.empty()) return true;
  if (const std::string* t = text()) {
    return std::string_view(*t).find(pattern) != std::string_view::npos;
  }
  if (is_none()) return false;
  // A match may span the line feed between two parts, so search the joined text.
  return std::string_view(text_content()).find(pattern) != std::string_view::npos;
}

bool MessageContent::empty() const {
  if (const std::string* t = text()) return t->empty();
  if (is_none()) return true;
  return parts()->empty();
}

}  // namespace kestrane
