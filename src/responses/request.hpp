// The Responses API request as the local model receives it: a chat-completions
// request built from the Responses items, and the texts the egress guard scans.
#pragma once

#include <string>
#include <vector>

#include "error/result.hpp"
#include "json/value.hpp"
#include "types/chat.hpp"

namespace kestrane::responses {

struct ChatConversion {
  ChatCompletionRequest request;
  // Type names of the tools left out because the local model cannot run them
  // ("web_search", "namespace", ...), in request order, each once.
  std::vector<std::string> dropped_tools;
};

// `instructions` and system/developer items become system/developer messages,
// message items become messages, function_call items tool calls of an
// assistant message (consecutive calls share one), function_call_output items
// tool messages; custom tool calls and their outputs likewise. Reasoning and
// other items the chat API cannot carry are left out. Function tools become
// chat tools; every other tool is dropped. Fails with a message when the body
// is not an object or an item or member has the wrong type.
Result<ChatConversion, std::string> to_chat_request(const JsonValue& body);

// One text of a Responses request that leaves the machine, with where it stands.
struct TextRef {
  std::string* text;
  std::string field;  // "instructions", "input[2].content[0].text", "input[3].arguments"
};

// Every text the egress guard looks at: instructions, input texts (a plain
// input, message contents and their text parts), function and custom tool
// call arguments and inputs, and their outputs. The pointers refer into `body`.
std::vector<TextRef> guarded_texts(JsonValue& body);

}  // namespace kestrane::responses
