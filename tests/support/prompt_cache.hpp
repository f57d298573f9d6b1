// A remote prompt cache as the providers bill it, for tests that price a
// replayed session: the bytes a request shares from its start with the
// request before it are read from the cache, the rest is written to it, at
// about 4 bytes to a token.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "types/usage.hpp"

namespace kestrane::testing {

struct CacheReading {
  std::uint64_t read = 0;     // tokens of the shared prefix
  std::uint64_t written = 0;  // tokens of the rest
};

class PromptCacheModel {
 public:
  // What `body` reads from and writes to the cache; it becomes the request
  // the next one is compared with. Safe to call from any thread.
  CacheReading next(std::string_view body);

 private:
  std::mutex mutex_;
  std::string previous_;
};

// The reading as each provider reports it: OpenAI style (prompt tokens
// include the cached ones) or Anthropic style (input excludes cache reads and
// writes, all of it written here).
TokenUsage reported_usage(const CacheReading& reading, std::uint64_t output, UsageStyle style);

}  // namespace kestrane::testing
