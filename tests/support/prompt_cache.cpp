// The prompt cache model of the replay tests.
#include "support/prompt_cache.hpp"

namespace kestrane::testing {

CacheReading PromptCacheModel::next(std::string_view body) {
  std::lock_guard lock(mutex_);
  std::size_t shared = 0;
  while (shared < body.size() && shared < previous_.size() && body[shared] == previous_[shared]) ++shared;
  previous_.assign(body);
  return CacheReading{shared / 4, (body.size() - shared) / 4};
}

TokenUsage reported_usage(const CacheReading& reading, std::uint64_t output, UsageStyle style) {
  if (style == UsageStyle::CacheIncluded) {
    return usage_cache_included(reading.read + reading.written, output, reading.read);
  }
  return usage_cache_excluded(0, output, reading.read, reading.written);
}

}  // namespace kestrane::testing
