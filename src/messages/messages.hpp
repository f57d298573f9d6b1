// The Messages API request records, their reader, and the pure conversions
// between Messages and chat completions (requests, plain answers, streams).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "types/chat.hpp"
#include "json/span_walk.hpp"
#include "types/usage.hpp"

namespace kestrane::messages {

enum class BlockType : std::uint8_t {
  Text,
  Image,
  ToolUse,
  ToolResult,
  Thinking,
  RedactedThinking,
  Document,  // accepted, sent on as its text when it has one
  Other,     // a type the conversion does not know: relayed natively, dropped when translated
};

struct ImageSource {
  std::string type;        // "base64" or "url" (others are kept, and dropped when translated)
  std::string media_type;  // base64 only
  std::string data;        // base64 only
  std::string url;         // url only
  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

struct Block {
  BlockType type = BlockType::Text;
  std::string text;              // Text, Thinking, Document (plain text source)
  ImageSource image;             // Image
  std::string id;                // ToolUse
  std::string name;              // ToolUse
  std::string input = "{}";      // ToolUse: the input object as compact JSON
  std::string tool_use_id;       // ToolResult
  std::vector<Block> content;    // ToolResult: text and image blocks (a string: one text block)
  bool is_error = false;         // ToolResult
  friend bool operator==(const Block&, const Block&) = default;
};

// `system` inside `messages` is what newer agents send; a role the proxy does
// not know is kept (relayed natively, left out when translated).
enum class Role : std::uint8_t { User, Assistant, System, Other };

struct Message {
  Role role = Role::User;
  std::vector<Block> content;  // a string content reads as one text block
  friend bool operator==(const Message&, const Message&) = default;
};

struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  std::string input_schema = "{}";  // compact JSON
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

struct ToolChoice {
  std::string type;  // "auto", "any", "tool", "none"
  std::string name;  // "tool" only
  bool disable_parallel_tool_use = false;
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct MessagesRequest {
  std::string model;
  std::vector<Message> messages;
  std::vector<Block> system;  // text blocks; a string system reads as one
  std::optional<std::uint32_t> max_tokens;
  std::vector<std::string> stop_sequences;
  bool stream = false;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::string> user_id;  // metadata.user_id
  friend bool operator==(const MessagesRequest&, const MessagesRequest&) = default;
};

// What the reader checks: a create request needs max_tokens, a count one does not.
enum class RequestKind : std::uint8_t { Create, CountTokens };

// The same reading out of a walk run elsewhere, beside other visitors of the
// same walk: hand `visitor()` the walk's events, then take the request.
class RequestReader {
 public:
  explicit RequestReader(std::string_view body);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  json::Visitor& visitor();
  // After a walk that found no syntax error.
  Result<MessagesRequest, std::string> finish(RequestKind kind);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a request body. The error is the message of a 400 invalid_request_error,
// naming the member at fault ("messages.1.content.0.type: ...").
Result<MessagesRequest, std::string> read_request(std::string_view body,
                                                  RequestKind kind = RequestKind::Create);

// The chat-completions request for a Messages request: system first, tool
// results as tool messages, thinking blocks dropped, images as data or plain
// URLs, tools and tool choice in their chat form. `model` is the name sent.
ChatCompletionRequest to_chat_request(const MessagesRequest& request, std::string model);

// The model name sent upstream: the value of the first glob key (`*` any run,
// `?` one byte) matching `model`, in order; `model` itself when none matches.
std::string map_model(const std::vector<std::pair<std::string, std::string>>& model_map,
                      std::string_view model);

// Stop reasons both ways: "stop" ↔ "end_turn", "length" ↔ "max_tokens",
// "tool_calls" ↔ "tool_use"; "stop_sequence" becomes "stop". An answer whose
// choice names the stop text it met (a "stop_reason" text beside "stop")
// converts to "stop_sequence" with that text.
std::string stop_reason_from_finish(std::string_view finish_reason);
std::string finish_from_stop_reason(std::string_view stop_reason);

// Token counts in Messages terms. The proxy's statistics count every input
// kind (fresh, cache creation, cache read) as input tokens.
struct MessagesUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t total_input() const;
  // The counts in the common record (input excludes cache reads and writes).
  TokenUsage tokens() const {
    return usage_cache_excluded(input_tokens, output_tokens, cache_read_input_tokens,
                                cache_creation_input_tokens);
  }
  friend bool operator==(const MessagesUsage&, const MessagesUsage&) = default;
};
// Chat usage (prompt, completion, cached prompt tokens) in Messages terms:
// cached tokens are cache reads and are not counted again as fresh input.
MessagesUsage usage_from_chat(std::uint64_t prompt, std::uint64_t completion,
                              std::uint64_t cached);
// The "usage" object of a Messages answer or event: all four members.
std::string write_usage(const MessagesUsage& usage);

// The Messages answer for a plain chat-completions answer, or nullopt when
// `chat_body` is not a chat answer. `model` names the model in the answer.
struct ConvertedAnswer {
  std::string body;
  MessagesUsage usage;
};
std::optional<ConvertedAnswer> answer_from_chat(std::string_view chat_body,
                                                std::string_view model);

// Usage read from a Messages answer body (nullopt when not JSON).
std::optional<MessagesUsage> usage_of_answer(std::string_view body);

// {"type":"error","error":{"type":...,"message":...}}
std::string error_body(std::string_view type, std::string_view message);
// The error type a client expects for a status: 400 invalid_request_error,
// 401 authentication_error, 403 permission_error, 404 not_found_error,
// 413 request_too_large, 429 rate_limit_error, 529 overloaded_error, others
// (500, 502, 503, 504, ...) api_error.
std::string_view error_type_for_status(int status);
// One SSE event: "event: <name>\ndata: <json>\n\n".
std::string sse_event(std::string_view name, std::string_view json);

// Turns a chat-completions event stream into Messages events. Feed it the
// bytes as they come; each call returns the Messages bytes to send now.
class StreamConverter {
 public:
  // `model` names the model in message_start; `input_tokens` is the estimate
  // given there when known (the final message_delta gives the real count).
  explicit StreamConverter(std::string model, std::optional<std::uint64_t> input_tokens = {});

  // message_start and one ping.
  std::string start();
  // Converts what the bytes complete; a partial line is kept for the next call.
  std::string feed(std::string_view bytes);
  // The end of the chat stream: the open block closed, message_delta with the
  // stop reason and usage, message_stop. Empty when already finished.
  std::string finish();
  // A failure after the start: an error event; nothing follows it.
  std::string fail(std::string_view message, std::string_view type = "api_error");

  bool finished() const { return done_; }
  // Whether the chat stream reached its end ([DONE] or a finish reason).
  bool saw_end() const { return saw_done_ || finish_reason_.has_value(); }
  const MessagesUsage& usage() const { return usage_; }
  bool saw_usage() const { return saw_usage_; }

 private:
  void on_data(std::string_view data, std::string& out);
  void close_block(std::string& out);
  void open_text(std::string& out);
  void open_tool(std::string& out, std::string id, std::string name);

  enum class Open : std::uint8_t { None, Text, Tool };
  std::string model_;
  std::string id_;
  std::optional<std::uint64_t> input_estimate_;
  std::string pending_;
  Open open_ = Open::None;
  int block_index_ = -1;
  std::optional<std::int64_t> tool_index_;
  std::optional<std::string> finish_reason_;
  std::optional<std::string> stop_sequence_;
  MessagesUsage usage_;
  bool saw_usage_ = false;
  bool started_ = false;
  bool saw_done_ = false;
  bool done_ = false;
};

// Reads usage out of a Messages event stream as it passes: input, cache
// creation and cache read from message_start; output (cumulative) from the
// last message_delta, which may also restate the input counts.
class UsageScanner {
 public:
  void feed(std::string_view bytes);
  const MessagesUsage& usage() const { return usage_; }
  bool saw_usage() const { return saw_usage_; }
  // An error event passed, or message_stop.
  bool saw_error() const { return saw_error_; }
  bool saw_stop() const { return saw_stop_; }

  // Scans one complete line (no line feed; a trailing CR allowed).
  void on_line(std::string_view line);

 private:
  std::string pending_;
  MessagesUsage usage_;
  bool saw_usage_ = false;
  bool saw_error_ = false;
  bool saw_stop_ = false;
};

// A rough count of the tokens of a request (4 bytes of text per token), for
// count_tokens when no Messages upstream answers it.
std::uint64_t estimate_input_tokens(const MessagesRequest& request);

}  // namespace kestrane::messages
