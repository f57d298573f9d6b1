// The chat answer of the local model turned into a Responses API answer:
// the whole response object, and the event stream built from chat chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "json/value.hpp"
#include "types/usage.hpp"

namespace kestrane::responses {

// Token counts of a Responses answer (its "usage" object).
struct ResponsesUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;     // input_tokens_details.cached_tokens
  std::uint64_t reasoning_tokens = 0;  // output_tokens_details.reasoning_tokens
  // The counts in the common record (input includes the cached tokens).
  TokenUsage tokens() const { return usage_cache_included(input_tokens, output_tokens, cached_tokens); }
  friend bool operator==(const ResponsesUsage&, const ResponsesUsage&) = default;
};

// The "usage" member of a response object; nullopt when absent or not an
// object. A count that is not a non-negative integer reads as 0.
std::optional<ResponsesUsage> read_usage(const JsonValue& response);

// Identity of the response being built: its id ("resp_..."), the prefix of
// its item ids, and its creation time.
struct ResponseIdentity {
  std::string id;
  std::string model;
  std::int64_t created_at = 0;
};

// One output item of an answer.
struct OutputItem {
  enum class Kind { Message, FunctionCall };
  Kind kind = Kind::Message;
  std::string id;
  std::string text;       // Message
  std::string call_id;    // FunctionCall
  std::string name;       // FunctionCall
  std::string arguments;  // FunctionCall
};

// "completed", or "incomplete" (the model stopped at its token limit).
struct Outcome {
  std::vector<OutputItem> output;
  std::optional<ResponsesUsage> usage;
  bool incomplete = false;
};

// The response object ("object":"response") of a finished answer.
JsonValue response_object(const ResponseIdentity& identity, const Outcome& outcome);

// Why an answer could not be converted.
struct ConvertError {
  std::string message;
};

// A plain chat-completions answer (JSON text) as a Responses answer (JSON text).
// Fails with a message when the body is not a chat completion.
Result<std::string, ConvertError> chat_answer_to_response(std::string_view chat_body,
                                                         const ResponseIdentity& identity);

// Turns the data payloads of a streamed chat answer, one at a time, into the
// server-sent events of a Responses stream. Every event carries its type and a
// sequence_number counting from 0.
class StreamConverter {
 public:
  explicit StreamConverter(ResponseIdentity identity) : identity_(std::move(identity)) {}

  // response.created and response.in_progress.
  std::string start();
  // One chat chunk (the JSON after "data: "); malformed chunks are skipped.
  std::string feed(std::string_view chunk_json);
  // Closes the open items and ends with response.completed (or
  // response.incomplete at the token limit), usage included when seen.
  std::string finish();
  // Ends with response.failed carrying `message`; open items are left open.
  std::string fail(std::string_view message);

  bool finished() const { return finished_; }
  bool saw_finish_reason() const { return finish_reason_.has_value(); }
  const std::optional<ResponsesUsage>& usage() const { return outcome_.usage; }

 private:
  std::string event(std::string_view type, JsonObject fields);
  void open_message(std::string& out);
  void close_open(std::string& out);
  JsonValue item_json(const OutputItem& item, bool done) const;

  ResponseIdentity identity_;
  Outcome outcome_;
  std::uint64_t sequence_ = 0;
  // Index in outcome_.output of the item still receiving deltas.
  std::optional<std::size_t> open_;
  // Chat tool call index -> output index.
  std::vector<std::pair<std::uint64_t, std::size_t>> calls_;
  std::optional<std::string> finish_reason_;
  bool finished_ = false;
};

// A Responses error body: {"error":{"code":..,"message":..,"param":null,"type":..}}.
std::string error_body(std::string_view message, std::string_view type, std::string_view code);
// The error type a client library expects for a status (429 rate_limit_error, ...).
std::string_view error_type_for_status(int status);
// The "error" event that ends a broken stream.
std::string error_event(std::uint64_t sequence_number, std::string_view code, std::string_view message);

}  // namespace kestrane::responses
