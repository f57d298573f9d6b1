// Picking and lower-casing the user message that the classifiers look at.
#pragma once

#include <span>
#include <string>

#include "types/chat.hpp"

namespace kestrane {

// The last message whose role is user (later messages of other roles are
// skipped), or nullptr when there is none.
const ChatMessage* last_user_message(std::span<const ChatMessage> messages);

// The text rendering of the content after full Unicode lower-casing: each text
// part is lower-cased on its own and the parts are joined by "\n", so no
// keyword can match across a part boundary.
std::string lowered_text(const MessageContent& content);

}  // namespace kestrane
