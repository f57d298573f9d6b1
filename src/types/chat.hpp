// The OpenAI-style chat-completions records read from and written to the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace kestrane {

enum class MessageRole : std::uint8_t { System, User, Assistant, Tool, Developer };

// "system", "user", "assistant", "tool", "developer".
std::string_view role_name(MessageRole role);

// System and developer messages carry the instructions: every rule keeps them
// and treats them alike.
constexpr bool is_instruction_role(MessageRole role) {
  return role == MessageRole::System || role == MessageRole::Developer;
}

// A member that the records do not know, kept when unknown members are
// forwarded: its name and its JSON value exactly as received.
struct RawMember {
  std::string name;
  std::string json;
  friend bool operator==(const RawMember&, const RawMember&) = default;
};
// Written after the known members, in the order received.
using RawMembers = std::vector<RawMember>;

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// Tagged by "type": "text", "image_url", or any other type, kept whole.
struct ContentPart {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    ImageUrl image_url;
    friend bool operator==(const Image&, const Image&) = default;
  };
  // A part of another type ("file", "input_audio", ...): the whole object as
  // received, written back byte for byte. It holds no text for the rules.
  struct Raw {
    std::string json;
    friend bool operator==(const Raw&, const Raw&) = default;
  };
  std::variant<Text, Image, Raw> part;
  RawMembers extra = {};

  static ContentPart text(std::string t) { return ContentPart{Text{std::move(t)}}; }
  static ContentPart image(std::string url) { return ContentPart{Image{ImageUrl{std::move(url), {}}}}; }
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// Untagged: a JSON string (Text) or an array of parts (Parts); written in the form read.
// An assistant message may have no content at all (JSON null or no member),
// which is written as null and reads as the empty text.
class MessageContent {
 public:
  MessageContent() : v_(std::string()) {}
  static MessageContent none() {
    MessageContent c;
    c.v_ = std::monostate();
    return c;
  }
  MessageContent(std::string text) : v_(std::move(text)) {}             // NOLINT
  MessageContent(const char* text) : v_(std::string(text)) {}           // NOLINT
  MessageContent(std::vector<ContentPart> parts) : v_(std::move(parts)) {}  // NOLINT

  bool is_text() const { return v_.index() == 0; }
  bool is_none() const { return v_.index() == 2; }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const std::vector<ContentPart>* parts() const { return std::get_if<std::vector<ContentPart>>(&v_); }
  // Changing the text forgets its JSON form, so this drops it.
  std::string* text() {
    if (form_source_) {
      form_source_.reset();
      json_form_ = {};
    }
    return std::get_if<std::string>(&v_);
  }
  std::vector<ContentPart>* parts() { return std::get_if<std::vector<ContentPart>>(&v_); }

  // The text as it stood between the quotes of the JSON it was read from, kept
  // by the reader for long texts whose every escape is the one the writer would
  // write: writing the text is then a copy of this. Empty when not kept. The
  // form lies in `source`, the text read, which the content keeps alive.
  std::string_view json_form() const { return form_source_ ? json_form_ : std::string_view(); }
  void keep_json_form(std::shared_ptr<const std::string> source, std::string_view form) {
    form_source_ = std::move(source);
    json_form_ = form;
  }

  // Plain text, or the text parts joined by "\n" (image parts contribute nothing).
  std::string text_content() const;
  // Byte length of text_content() without building it.
  std::size_t text_size() const;
  // Case-sensitive substring test on text_content(); an empty pattern is always contained.
  bool contains(std::string_view pattern) const;
  // Zero-byte text, zero parts or no content.
  bool empty() const;

  // The kept JSON form is a cache of the text's written form, not part of the value.
  friend bool operator==(const MessageContent& a, const MessageContent& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::string, std::vector<ContentPart>, std::monostate> v_;
  std::shared_ptr<const std::string> form_source_;
  std::string_view json_form_;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;
  RawMembers extra = {};
  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  RawMembers extra = {};
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  RawMembers extra = {};
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  std::optional<JsonValue> parameters;  // present JSON null stays null
  RawMembers extra = {};
  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  RawMembers extra = {};
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolChoiceFunction {
  std::string name;
  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  friend bool operator==(const ToolChoiceObject&, const ToolChoiceObject&) = default;
};

// Untagged: a mode string ("auto", "none", ...) or an object.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> choice;
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct StreamOptions {
  std::optional<bool> include_usage;
  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

// "stop": one text or a list of texts, written back in the form read.
using StopSequences = std::variant<std::string, std::vector<std::string>>;

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<StopSequences> stop;
  RawMembers extra = {};
  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
  friend bool operator==(const ChatCompletionChoice&, const ChatCompletionChoice&) = default;
};

// What the local model returns for a non-streaming request; read only.
struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;
  friend bool operator==(const ChatCompletionResponse&, const ChatCompletionResponse&) = default;
};

}  // namespace kestrane
