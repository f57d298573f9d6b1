// Picking and lower-casing the user message that the classifiers look at.
#include "intent/user_text.hpp"

#include "types/unicode.hpp"

namespace kestrane {

// Supplies the classifiers' input: a backward scan finds the newest user message, and lowered_text
// prepares its text for keyword matching. The returned pointer refers into the caller's span.
const ChatMessage* last_user_message(std::span<const ChatMessage> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::User) return &*it;
  }
  return nullptr;
}

std::string lowered_text(const MessageContent& content) {
  if (const std::string* text = content.text()) return unicode_lower(*text);
  if (content.is_none()) return {};
  std::string out;
  bool first = true;
  for (const ContentPart& part : *content.parts()) {
    const auto* text = std::get_if<ContentPart::Text>(&part.part);
    if (text == nullptr) continue;
    // Only text parts clear the flag, so "A", an image and "B" give "a\nb" with a single
    // separator.
    if (!first) out += '\n';
    first = false;
    out += unicode_lower(text->text);
  }
  return out;
}

}  // namespace kestrane
