// Token counts of one answer as its provider reported them, in one record for
// every API, with the way the provider counts input beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace kestrane {

// How the reported input count relates to the cache counts.
enum class UsageStyle : std::uint8_t {
  // OpenAI chat completions and Responses: prompt (input) tokens include the
  // cached ones; there is no cache write count.
  CacheIncluded,
  // Anthropic Messages: input tokens exclude cache reads and cache writes.
  CacheExcluded,
};

struct TokenUsage {
  std::uint64_t input = 0;  // as reported: see style
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  UsageStyle style = UsageStyle::CacheIncluded;

  // Every input token of the request: fresh, read from the cache, written to it.
  std::uint64_t all_input() const {
    if (style == UsageStyle::CacheIncluded) return input;
    return sum(sum(input, cache_read), cache_write);
  }
  // Input tokens neither read from the cache nor written to it.
  std::uint64_t fresh_input() const {
    if (style == UsageStyle::CacheExcluded) return input;
    return input - (cache_read < input ? cache_read : input);
  }

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;

 private:
  static std::uint64_t sum(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                              : a + b;
  }
};

// OpenAI-style counts: prompt tokens and the cached part of them.
inline TokenUsage usage_cache_included(std::uint64_t prompt, std::uint64_t completion,
                                       std::uint64_t cached) {
  return TokenUsage{prompt, completion, cached, 0, UsageStyle::CacheIncluded};
}

// Anthropic-style counts: fresh input beside cache reads and writes.
inline TokenUsage usage_cache_excluded(std::uint64_t input, std::uint64_t output,
                                       std::uint64_t cache_read, std::uint64_t cache_write) {
  return TokenUsage{input, output, cache_read, cache_write, UsageStyle::CacheExcluded};
}

// Why input tokens were taken out of a request before it left the machine.
enum class SavedReason : std::uint8_t { Compression, Images };
inline constexpr std::size_t kSavedReasonCount = 2;
inline std::string_view saved_reason_name(SavedReason reason) {
  return reason == SavedReason::Images ? "images" : "compression";
}

}  // namespace kestrane
