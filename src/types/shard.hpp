// Per-thread copies of process-wide counters. Every event loop updates its own
// copy, on its own cache line; a reader adds the copies up. Threads beyond the
// number of copies share one with another thread, so a copy is still updated
// atomically or under its own lock.
#pragma once

#include <atomic>
#include <cstddef>

namespace kestrane {

inline constexpr std::size_t kShards = 8;

// The calling thread's copy, fixed for the thread's life.
inline std::size_t shard_index() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

}  // namespace kestrane
