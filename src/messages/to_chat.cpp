// A Messages request as a chat-completions request, and the model-name map.
#include <fmt/format.h>

#include "json/codec.hpp"
#include "messages/messages.hpp"
#include "types/glob.hpp"

namespace kestrane::messages {

namespace {

ContentPart image_part(const ImageSource& source) {
  if (source.type == "url") return ContentPart::image(source.url);
  // Base64 data travels as a data URL, for example "data:image/png;base64," followed by the data.
  return ContentPart::image(fmt::format("data:{};base64,{}", source.media_type, source.data));
}

// Images whose source a chat request can carry.
bool is_image(const Block& b) {
  // Images with another source type fail this test, and content_of() then leaves them out.
  return b.type == BlockType::Image && (b.image.type == "base64" || b.image.type == "url");
}

// Text blocks as one text, or text and image parts when there is an image.
MessageContent content_of(const std::vector<Block>& blocks) {
  bool has_image = false;
  for (const Block& b : blocks) has_image = has_image || is_image(b);
  if (!has_image) {
    std::string text;
    // A flag rather than a test for empty text, so an empty first block still gets its line break:
    // "" and "a" give "\na".
    bool first = true;
    for (const Block& b : blocks) {
      if (b.type != BlockType::Text && b.type != BlockType::Document) continue;
      if (!first) text += "\n";
      text += b.text;
      first = false;
    }
    return MessageContent(std::move(text));
  }
  // With an image present the texts stay separate parts, in the order of the blocks, and no line
  // breaks are put between them.
  std::vector<ContentPart> parts;
  for (const Block& b : blocks) {
    if (is_image(b)) {
      parts.push_back(image_part(b.image));
    } else if (b.type == BlockType::Text || b.type == BlockType::Document) {
      parts.push_back(ContentPart::text(b.text));
    }
  }
  return MessageContent(std::move(parts));
}

ChatMessage message(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// For the blocks text, tool result, image the output is one tool message, then one user message
// with the text and the image.
void add_user(const Message& in, std::vector<ChatMessage>& out) {
  // Tool results answer the assistant's calls, so they come first, each as
  // a tool message; the rest of the turn follows as one user message.
  std::vector<Block> rest;
  for (const Block& b : in.content) {
    if (b.type == BlockType::ToolResult) {
      ChatMessage tool = message(MessageRole::Tool, content_of(b.content));
      if (b.is_error) {
        // Chat completions has no error flag on a tool result; the text says it.
        if (std::string* text = tool.content.text()) {
          *text = "Error: " + *text;
        } else if (auto* parts = tool.content.parts()) {
          parts->insert(parts->begin(), ContentPart::text("Error:"));
        }
      }
      tool.tool_call_id = b.tool_use_id;
      out.push_back(std::move(tool));
    } else if (b.type != BlockType::Thinking && b.type != BlockType::RedactedThinking) {
      rest.push_back(b);
    }
  }
  // A turn of nothing but tool results or thinking adds no user message, while a turn with no
  // blocks at all still gives an empty one.
  if (!rest.empty() || in.content.empty()) out.push_back(message(MessageRole::User, content_of(rest)));
}

void add_assistant(const Message& in, std::vector<ChatMessage>& out) {
  std::vector<Block> texts;
  std::vector<ToolCall> calls;
  for (const Block& b : in.content) {
    // Thinking blocks are not carried over, so a turn made of them alone becomes an assistant
    // message with empty text.
    if (b.type == BlockType::Text) texts.push_back(b);
    if (b.type != BlockType::ToolUse) continue;
    ToolCall call;
    call.id = b.id;
    call.type = "function";
    call.function.name = b.name;
    // Chat completions takes the arguments as a string of JSON, which is the form read_block()
    // left the input in.
    call.function.arguments = b.input;
    calls.push_back(std::move(call));
  }
  ChatMessage m = message(MessageRole::Assistant,
                          texts.empty() && !calls.empty() ? MessageContent::none()
                                                          : content_of(texts));
  if (!calls.empty()) m.tool_calls = std::move(calls);
  out.push_back(std::move(m));
}

}  // namespace

// Turns the parsed request into its chat form, message by message and in order. One message can
// become several, so the helpers append to chat.messages instead of returning a value.
ChatCompletionRequest to_chat_request(const MessagesRequest& request, std::string model) {
  ChatCompletionRequest chat;
  chat.model = std::move(model);
  if (!request.system.empty()) {
    chat.messages.push_back(message(MessageRole::System, content_of(request.system)));
  }
  for (const Message& m : request.messages) {
    switch (m.role) {
      case Role::User:
        add_user(m, chat.messages);
        break;
      case Role::Assistant:
        add_assistant(m, chat.messages);
        break;
      case Role::System:
        // In its place: what the agent tells the model at this point of the conversation.
        chat.messages.push_back(message(MessageRole::System, content_of(m.content)));
        break;
      case Role::Other:
        break;
    }
  }
  // Narrowed to float; the reader's limit of a million either way keeps the value within float's
  // range.
  if (request.temperature) chat.temperature = static_cast<float>(*request.temperature);
  if (request.top_p) chat.top_p = static_cast<float>(*request.top_p);
  chat.max_tokens = request.max_tokens;
  if (request.stream) {
    chat.stream = true;
    chat.stream_options = StreamOptions{true};
  }
  if (request.tools) {
    std::vector<Tool> tools;
    for (const ToolDefinition& t : *request.tools) {
      Tool tool;
      tool.type = "function";
      tool.function.name = t.name;
      tool.function.description = t.description;
      auto schema = read_json_value(t.input_schema);
      // A schema text that does not parse leaves the parameters unset, and the tool is still sent.
      if (schema.ok()) tool.function.parameters = std::move(schema).value();
      tools.push_back(std::move(tool));
    }
    chat.tools = std::move(tools);
  }
  if (request.tool_choice) {
    const ToolChoice& c = *request.tool_choice;
    if (c.type == "tool") {
      // The namespace is spelled out because the Messages ToolChoice hides the chat one here.
      chat.tool_choice = kestrane::ToolChoice{ToolChoiceObject{"function", {c.name}}};
    } else {
      // "any" is called "required" in chat completions; "auto" and "none" have the same name in
      // both.
      chat.tool_choice = kestrane::ToolChoice{std::string(c.type == "any" ? "required" : c.type)};
    }
    // The meaning is turned round: disabling parallel use becomes parallel_tool_calls false.
    // Values in `extra` are JSON text, which is why the user id below is quoted and escaped first.
    if (c.disable_parallel_tool_use) chat.extra.push_back({"parallel_tool_calls", "false"});
  }
  if (!request.stop_sequences.empty()) chat.stop = request.stop_sequences;
  if (request.top_k) chat.extra.push_back({"top_k", std::to_string(*request.top_k)});
  if (request.user_id) {
    std::string user;
    append_json_string(user, *request.user_id);
    chat.extra.push_back({"user", std::move(user)});
  }
  return chat;
}

std::string map_model(const std::vector<std::pair<std::string, std::string>>& model_map,
                      std::string_view model) {
  for (const auto& [pattern, name] : model_map) {
    // The first matching pattern wins, so a broad one placed early hides those after it. A model
    // that matches none keeps its own name.
    if (glob_match(pattern, model, GlobCase::Exact)) return name;
  }
  return std::string(model);
}

std::uint64_t estimate_input_tokens(const MessagesRequest& request) {
  std::uint64_t bytes = 0;
  // A lambda cannot name itself, so it is passed along as `self` to reach the blocks inside tool
  // results.
  auto add_blocks = [&](const std::vector<Block>& blocks, auto& self) -> void {
    for (const Block& b : blocks) {
      bytes += b.text.size() + b.name.size();
      if (b.type == BlockType::ToolUse) bytes += b.input.size();
      // Counted as 6400 bytes, which the division below turns into 1600 tokens, whatever the size
      // of the image data.
      if (b.type == BlockType::Image) bytes += 1600 * 4;  // about what an image costs
      self(b.content, self);
    }
  };
  add_blocks(request.system, add_blocks);
  for (const Message& m : request.messages) add_blocks(m.content, add_blocks);
  if (request.tools) {
    for (const ToolDefinition& t : *request.tools) {
      bytes += t.name.size() + t.description.value_or("").size() + t.input_schema.size();
    }
  }
  // About four bytes to a token, rounded up: 5 bytes give 2, and 0 bytes give 0.
  return (bytes + 3) / 4;
}

}  // namespace kestrane::messages
