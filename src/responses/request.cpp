// The Responses API request as the local model receives it.
#include "responses/request.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace kestrane::responses {

namespace {

// Translates a Responses request body into a chat-completions request, and separately lists the
// body's texts for scanning. to_chat_request walks instructions, input, tools and settings in that
// order; read_item appends to the shared message list, so the order of the input items decides
// which assistant turn a tool call joins. Errors are plain strings that name the offending place,
// passed up unchanged to the caller. guarded_texts works on the original JSON instead of the
// converted request and hands out writable pointers into it.
const std::string* string_member(const JsonObject& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : it->second.as_string();
}

// A missing type and a type that is not a string both give an empty string; read_item takes that
// as a message, the tools loop as an untyped tool.
std::string type_of(const JsonObject& o) {
  const std::string* t = string_member(o, "type");
  return t != nullptr ? *t : std::string();
}

Result<MessageRole, std::string> read_role(std::string_view role) {
  if (role == "user") return MessageRole::User;
  if (role == "assistant") return MessageRole::Assistant;
  if (role == "system") return MessageRole::System;
  if (role == "developer") return MessageRole::Developer;
  return "unknown message role \"" + std::string(role) + "\"";
}

// A message content: a string, or parts of type input_text / output_text /
// refusal (texts) and input_image (image URL); other parts are left out.
Result<MessageContent, std::string> read_content(const JsonValue& value, std::string_view where) {
  // Plain text is passed on as it stands, so an empty string is valid content.
  if (const std::string* s = value.as_string()) return MessageContent(*s);
  const JsonArray* parts = value.as_array();
  if (parts == nullptr) return std::string(where) + ": content must be a string or an array";
  std::vector<ContentPart> out;
  for (const JsonValue& p : *parts) {
    const JsonObject* part = p.as_object();
    if (part == nullptr) return std::string(where) + ": content part must be an object";
    std::string type = type_of(*part);
    if (type == "input_text" || type == "output_text" || type == "text") {
      const std::string* text = string_member(*part, "text");
      if (text == nullptr) return std::string(where) + ": text part without a text";
      out.push_back(ContentPart::text(*text));
    } else if (type == "refusal") {
      if (const std::string* text = string_member(*part, "refusal")) out.push_back(ContentPart::text(*text));
    } else if (type == "input_image") {
      if (const std::string* url = string_member(*part, "image_url")) out.push_back(ContentPart::image(*url));
    }
  }
  // A single text part reads best as plain text.
  if (out.size() == 1) {
    // Only a lone text is unwrapped; a lone image stays a list of one part. The count is taken
    // after unsupported parts were left out, so one text beside an unknown part also becomes plain
    // text.
    if (auto* t = std::get_if<ContentPart::Text>(&out.front().part)) return MessageContent(std::move(t->text));
  }
  // An empty array, or one with only unsupported parts, gives an empty part list and not an error.
  return MessageContent(std::move(out));
}

// A tool output: a string, or parts whose texts are joined.
std::string output_text(const JsonValue& value) {
  // Never fails: a value that is neither a string nor an array gives an empty text, and parts
  // without a string text are passed over.
  if (const std::string* s = value.as_string()) return *s;
  std::string out;
  if (const JsonArray* parts = value.as_array()) {
    for (const JsonValue& p : *parts) {
      const JsonObject* part = p.as_object();
      if (part == nullptr) continue;
      if (const std::string* text = string_member(*part, "text")) {
        // The separator goes in only once there is text before it: "a" and "b" give "a", a line
        // feed, "b", while an empty first part adds no leading line feed.
        if (!out.empty()) out += '\n';
        out += *text;
      }
    }
  }
  return out;
}

// Attaches a call to the last message if that is an assistant turn, and otherwise opens a new one.
// Two calls in a row therefore share a message, while a tool output between them makes the second
// call start another turn.
void add_tool_call(std::vector<ChatMessage>& messages, ToolCall call) {
  // Calls that follow an assistant turn belong to it.
  if (messages.empty() || messages.back().role != MessageRole::Assistant) {
    ChatMessage m;
    m.role = MessageRole::Assistant;
    // The turn consists of calls alone, so its content is marked as none rather than as an empty
    // text.
    m.content = MessageContent::none();
    messages.push_back(std::move(m));
  }
  ChatMessage& m = messages.back();
  if (!m.tool_calls) m.tool_calls.emplace();
  m.tool_calls->push_back(std::move(call));
}

// Appends at most one message, or extends the last one. True means the item was used, false that
// it has no chat form and was left out; to_chat_request treats both as success and stops only on
// an error.
Result<bool, std::string> read_item(const JsonValue& value, std::size_t index,
                                    std::vector<ChatMessage>& messages) {
  std::string where = "input[" + std::to_string(index) + "]";
  const JsonObject* item = value.as_object();
  if (item == nullptr) return where + " must be an object";
  std::string type = type_of(*item);
  // Items may omit the type, so a bare object with role and content is read as a message.
  if (type.empty() || type == "message") {
    const std::string* role = string_member(*item, "role");
    if (role == nullptr) return where + ": message without a role";
    auto r = read_role(*role);
    if (!r.ok()) return where + ": " + r.error();
    auto content_it = item->find("content");
    if (content_it == item->end()) return where + ": message without content";
    auto content = read_content(content_it->second, where);
    // This error already starts with the item's position, unlike the one from read_role, so no
    // prefix is added here.
    if (!content.ok()) return std::move(content).error();
    ChatMessage m;
    m.role = r.value();
    m.content = std::move(content).value();
    messages.push_back(std::move(m));
    return true;
  }
  if (type == "function_call" || type == "custom_tool_call") {
    const std::string* call_id = string_member(*item, "call_id");
    const std::string* name = string_member(*item, "name");
    // The two kinds differ only in the member that holds the payload: a custom tool call keeps its
    // text in "input".
    const std::string* args = string_member(*item, type == "function_call" ? "arguments" : "input");
    if (call_id == nullptr || name == nullptr || args == nullptr) {
      return where + ": " + type + " needs call_id, name and " +
             (type == "function_call" ? "arguments" : "input");
    }
    ToolCall call;
    call.id = *call_id;
    // Custom calls are also given the type "function", with their input text placed unchanged in
    // arguments.
    call.type = "function";
    call.function.name = *name;
    call.function.arguments = *args;
    add_tool_call(messages, std::move(call));
    return true;
  }
  // The call_id ties this tool message to the call with the same id. Whether such a call came
  // earlier is not checked here.
  if (type == "function_call_output" || type == "custom_tool_call_output") {
    const std::string* call_id = string_member(*item, "call_id");
    auto output = item->find("output");
    if (call_id == nullptr || output == item->end()) return where + ": " + type + " needs call_id and output";
    ChatMessage m;
    m.role = MessageRole::Tool;
    m.tool_call_id = *call_id;
    m.content = MessageContent(output_text(output->second));
    messages.push_back(std::move(m));
    return true;
  }
  // Reasoning, web search calls and the like have no chat form.
  return false;
}

// Accepts whichever of the three number forms the JSON value holds, so 1 works as well as 1.0. A
// string, bool or null reads as absent and is not reported as an error.
std::optional<float> float_member(const JsonObject& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<float> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, double>) {
          return static_cast<float>(v);
        }
        return std::nullopt;
      },
      it->second.variant());
}

}  // namespace

Result<ChatConversion, std::string> to_chat_request(const JsonValue& body) {
  const JsonObject* o = body.as_object();
  if (o == nullptr) return std::string("the request body must be a JSON object");
  ChatConversion out;
  // An alias into out, so everything filled in through chat is part of the value returned at the
  // end.
  ChatCompletionRequest& chat = out.request;
  const std::string* model = string_member(*o, "model");
  if (model == nullptr) return std::string("model: a string is required");
  chat.model = *model;

  // Handled before input so that the instructions become the first message. An explicit null
  // counts as absent; any other value that is not a string is an error.
  if (const JsonValue* instructions = body.find("instructions"); instructions && !instructions->is_null()) {
    const std::string* text = instructions->as_string();
    if (text == nullptr) return std::string("instructions must be a string");
    ChatMessage m;
    m.role = MessageRole::System;
    m.content = MessageContent(*text);
    chat.messages.push_back(std::move(m));
  }
  // A missing or null input is accepted and adds no messages.
  if (const JsonValue* input = body.find("input"); input && !input->is_null()) {
    if (const std::string* text = input->as_string()) {
      ChatMessage m;
      m.role = MessageRole::User;
      m.content = MessageContent(*text);
      chat.messages.push_back(std::move(m));
    } else if (const JsonArray* items = input->as_array()) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        auto read = read_item((*items)[i], i, chat.messages);
        if (!read.ok()) return std::move(read).error();
      }
    } else {
      return std::string("input must be a string or an array");
    }
  }

  // A tools member that is not an array is ignored, but an element that is not an object fails the
  // whole request.
  if (const JsonValue* tools = body.find("tools"); tools && tools->as_array()) {
    for (const JsonValue& t : *tools->as_array()) {
      const JsonObject* tool = t.as_object();
      if (tool == nullptr) return std::string("tools: each tool must be an object");
      std::string type = type_of(*tool);
      const std::string* name = string_member(*tool, "name");
      // A function tool without a string name cannot be called by name, so it is dropped too,
      // under the label "function".
      if (type != "function" || name == nullptr) {
        std::string label = type.empty() ? std::string("(untyped)") : type;
        // A linear search keeps the labels in request order without repeats: two web_search tools
        // give one entry.
        if (std::find(out.dropped_tools.begin(), out.dropped_tools.end(), label) == out.dropped_tools.end()) {
          out.dropped_tools.push_back(std::move(label));
        }
        continue;
      }
      Tool chat_tool;
      chat_tool.type = "function";
      chat_tool.function.name = *name;
      if (const std::string* d = string_member(*tool, "description")) chat_tool.function.description = *d;
      if (const JsonValue* p = t.find("parameters")) chat_tool.function.parameters = *p;
      // The list is created with the first tool that is kept, so it stays unset, not empty, when
      // all are dropped.
      if (!chat.tools) chat.tools.emplace();
      chat.tools->push_back(std::move(chat_tool));
    }
  }
  // A choice is carried over only if at least one tool survived; otherwise it would refer to tools
  // the request no longer offers.
  if (const JsonValue* choice = body.find("tool_choice"); choice && chat.tools) {
    if (const std::string* mode = choice->as_string()) {
      // A mode string is passed on unchecked.
      chat.tool_choice = ToolChoice{*mode};
    } else if (const JsonObject* c = choice->as_object()) {
      const std::string* name = string_member(*c, "name");
      // A choice object of another type, or without a name, leaves tool_choice unset.
      if (type_of(*c) == "function" && name != nullptr) {
        chat.tool_choice = ToolChoice{ToolChoiceObject{"function", ToolChoiceFunction{*name}}};
      }
    }
  }
  chat.temperature = float_member(*o, "temperature");
  chat.top_p = float_member(*o, "top_p");
  if (const JsonValue* max = body.find("max_output_tokens")) {
    if (const auto* n = std::get_if<std::uint64_t>(&max->variant())) {
      // The chat field has 32 bits, so a larger limit is capped instead of wrapping: 5000000000
      // becomes 4294967295. Negative and fractional values do not match the type above and leave
      // the limit unset.
      chat.max_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, UINT32_MAX));
    }
  }
  if (const JsonValue* stream = body.find("stream")) {
    if (const auto* b = std::get_if<bool>(&stream->variant())) chat.stream = *b;
  }
  return out;
}

namespace {

// Collects a string, or the texts of an array of parts. The part's type is not consulted, so a
// text in a part that read_content would leave out is still listed.
void content_texts(JsonValue& content, const std::string& where, std::vector<TextRef>& out) {
  auto& v = content.variant();
  if (auto* s = std::get_if<std::string>(&v)) {
    out.push_back({s, where});
    return;
  }
  auto* parts = std::get_if<JsonArray>(&v);
  if (parts == nullptr) return;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    auto* part = std::get_if<JsonObject>(&(*parts)[i].variant());
    if (part == nullptr) continue;
    for (const char* key : {"text", "refusal"}) {
      auto it = part->find(key);
      if (it == part->end()) continue;
      if (auto* s = std::get_if<std::string>(&it->second.variant())) {
        // With where "input[2].content", part 0 and key "text", the field becomes
        // "input[2].content[0].text".
        out.push_back({s, where + "[" + std::to_string(i) + "]." + key});
      }
    }
  }
}

}  // namespace

// Writing through a returned pointer changes the body itself. The pointers hold only while the
// body lives and its arrays and objects are not restructured.
std::vector<TextRef> guarded_texts(JsonValue& body) {
  std::vector<TextRef> out;
  auto* o = std::get_if<JsonObject>(&body.variant());
  if (o == nullptr) return out;
  if (auto it = o->find("instructions"); it != o->end()) {
    if (auto* s = std::get_if<std::string>(&it->second.variant())) out.push_back({s, "instructions"});
  }
  auto input = o->find("input");
  if (input == o->end()) return out;
  if (auto* s = std::get_if<std::string>(&input->second.variant())) {
    out.push_back({s, "input"});
    return out;
  }
  auto* items = std::get_if<JsonArray>(&input->second.variant());
  if (items == nullptr) return out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto* item = std::get_if<JsonObject>(&(*items)[i].variant());
    // Malformed items are skipped here without an error, and positions still count them, so the
    // field names match the indexes in the request.
    if (item == nullptr) continue;
    std::string where = "input[" + std::to_string(i) + "]";
    // Both members are looked up whatever the item's type, so items that read_item leaves out are
    // covered as well.
    for (const char* key : {"content", "output"}) {
      if (auto it = item->find(key); it != item->end()) content_texts(it->second, where + "." + key, out);
    }
    // These members are listed only when they are strings; nested values are not searched.
    for (const char* key : {"arguments", "input"}) {
      auto it = item->find(key);
      if (it == item->end()) continue;
      if (auto* s = std::get_if<std::string>(&it->second.variant())) out.push_back({s, where + "." + key});
    }
  }
  return out;
}

}  // namespace kestrane::responses
