// The monotonic clock of the log lines' elapsed times.
#pragma once

#include <chrono>

namespace kestrane {

using Clock = std::chrono::steady_clock;

// Seconds since `start`, as the 32-bit float the log lines print with one decimal.
inline float seconds_since(Clock::time_point start) {
  return std::chrono::duration<float>(Clock::now() - start).count();
}

}  // namespace kestrane
