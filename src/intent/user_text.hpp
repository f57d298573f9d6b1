// Picking the user message that the classifiers look at, and the user's own
// words in it: the text parts without the blocks that agents add to a turn.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace kestrane {

// The last message whose role is user (later messages of other roles are
// skipped), or nullptr when there is none.
const ChatMessage* last_user_message(std::span<const ChatMessage> messages);

// The text rendering of the content after full Unicode lower-casing: each text
// part is lower-cased on its own and the parts are joined by "\n", so no
// keyword can match across a part boundary.
std::string lowered_text(const MessageContent& content);

// The text of one part as the user wrote it: every element <tag ...>…</tag>
// whose name is in `ignore_tags` (ASCII case-insensitive) removed with its
// content (an element left open runs to the end of the text), then white space
// trimmed, the tags of one element that wraps the whole rest removed
// (<task>…</task>), and one pair of quotes around the whole removed ("…",
// '…', “…”, ‘…’, `…`). Empty when nothing is left.
std::string strip_scaffolding(std::string_view text, std::span<const std::string> ignore_tags);

// The user's own words in a message: its text parts (images and other parts
// hold none) each through strip_scaffolding, the non-empty ones joined by
// "\n". Empty when nothing of the user's words is left.
std::string user_words(const MessageContent& content, std::span<const std::string> ignore_tags);

// The newest user message, unless it holds none of the user's words.
// `words` receives them.
const ChatMessage* newest_user_words(std::span<const ChatMessage> messages,
                                     std::span<const std::string> ignore_tags, std::string& words);

}  // namespace kestrane
