// Token counts read out of answers: the chat reply scanner, and one reader of
// a usage object of any of the three APIs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "types/usage.hpp"

namespace kestrane {

// Token counts found in a reply body's top-level "usage" object.
struct UsageCounts {
  // Each is set only when the member is a non-negative JSON integer.
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  // usage.prompt_tokens_details.cached_tokens: the part of the prompt read from the cache.
  std::optional<std::uint64_t> cached_tokens;
  // The top-level "usage" is an object and "choices" an empty array: the
  // usage-only event that ends a stream whose request asked for usage.
  bool usage_object = false;
  bool choices_empty = false;

  // The counts in the common record (a missing count reads as 0).
  TokenUsage tokens() const {
    return usage_cache_included(prompt_tokens.value_or(0), completion_tokens.value_or(0),
                                cached_tokens.value_or(0));
  }
};
// nullopt when the body is not one valid JSON value; otherwise the counts
// (unset when "usage" or the member is missing or of another kind).
std::optional<UsageCounts> scan_usage(std::string_view body);

// The counts of one usage object, whichever API wrote it (a count that is not
// a non-negative integer reads as 0):
// - chat completions: "prompt_tokens" (cached included), "completion_tokens",
//   "prompt_tokens_details"."cached_tokens";
// - Responses: "input_tokens" (cached included), "output_tokens",
//   "input_tokens_details"."cached_tokens";
// - Messages, plain and the usage of message_start and message_delta:
//   "input_tokens" (cache excluded), "output_tokens", "cache_read_input_tokens",
//   "cache_creation_input_tokens".
// A usage with "prompt_tokens" or "completion_tokens" reads as chat; one with a
// cache read or creation member as Messages; any other as Responses (without
// cache counts the two read the same). nullopt when `usage` is not an object.
std::optional<TokenUsage> read_token_usage(const JsonValue& usage);

}  // namespace kestrane
