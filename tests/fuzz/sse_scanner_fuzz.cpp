// Fuzzes the SSE line scanner: arbitrary bytes split into arbitrary chunks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sse_scanner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk length, so splits at every position get tried.
  std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  kestrane::SseLineScanner scanner;
  std::uint64_t total = 0;
  while (!rest.empty()) {
    std::string_view chunk = rest.substr(0, step);
    rest.remove_prefix(chunk.size());
    scanner.feed(chunk, [&](const kestrane::SseUsage& u) {
      total += u.prompt_tokens + u.completion_tokens;
      if (u.prompt_tokens == 0 && u.completion_tokens == 0) __builtin_trap();
    });
    if (scanner.pending_size() > kestrane::kMaxPendingSseLine) __builtin_trap();
  }
  (void)total;
  return 0;
}
