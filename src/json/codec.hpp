// Reading and writing the chat records and generic JSON values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "json/json_error.hpp"
#include "json/usage_scan.hpp"
#include "json/value.hpp"
#include "types/chat.hpp"

namespace kestrane {

struct ReadOptions {
  // Keep the members that the records do not know (at the top level and in
  // messages, content parts, tools, tool calls and their functions) as raw
  // JSON, to be written back after the known members. Otherwise they are dropped.
  bool keep_unknown_members = false;
};

// Strict typed readers. On failure the JsonError carries the message, the
// position and the path of the failing element; nothing is partly read.
Result<ChatCompletionRequest, JsonError> read_chat_request(std::string_view json, ReadOptions options = {});
// The same, and long message texts keep their JSON form as a view into `json`,
// which they share (see MessageContent::json_form).
Result<ChatCompletionRequest, JsonError> read_chat_request(std::shared_ptr<const std::string> json,
                                                           ReadOptions options = {});
Result<ChatCompletionResponse, JsonError> read_chat_response(std::string_view json);
// One content part on its own (inside a message, its failures read as the
// content's untagged-choice message).
Result<ContentPart, JsonError> read_content_part(std::string_view json);
// Any one JSON value, white space around it allowed.
Result<JsonValue, JsonError> read_json_value(std::string_view json);

// Compact writers: records in declared member order, absent optionals left out,
// generic objects with keys in byte order, 32-bit floats in shortest form.
std::string write_json(const ChatCompletionRequest& request);
std::string write_json(const JsonValue& value);
// Appends a JSON string literal (standard escapes, non-ASCII as UTF-8).
void append_json_string(std::string& out, std::string_view text);
// Shortest decimal text that reads back to the same 32-bit float (0.7, 0.12345679, 1).
std::string format_f32_shortest(float value);

}  // namespace kestrane
