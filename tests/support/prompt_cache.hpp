// A remote prompt cache as the providers bill it, for tests that price a
// replayed session: the bytes a request shares from its start with the
// request before it are read from the cache, the rest is written to it, at
// about 4 bytes to a token. An inline image is billed by its size, not by the
// length of its payload: width × height / 750 tokens.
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

// The body as the model above bills it: each inline image (a data URL, or the
// base64 data of an image source) replaced by a stand-in of 4 bytes per token
// of its size, the same for the same image and different for another.
std::string billed_text(std::string_view body);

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
