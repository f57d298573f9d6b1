// Keeps the members of a chat request that the records do not know.
#pragma once

#include <string_view>

#include "types/chat.hpp"

namespace kestrane::json_detail {

// Walks `json`, a text that has just been read into `request` without error,
// and stores every unknown member of the request, its messages, their content
// parts and tool calls (with their functions), and its tools (with their
// functions) as raw bytes, in the order received.
void keep_unknown_members(std::string_view json, ChatCompletionRequest& request);

// Whether a message holds a content part of a type the records do not know.
bool has_raw_parts(const ChatCompletionRequest& request);
// Walks `json` as above and stores only those parts' bytes, whole.
void keep_raw_parts(std::string_view json, ChatCompletionRequest& request);

}  // namespace kestrane::json_detail
