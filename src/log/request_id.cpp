// The request id that log lines carry.
#include "log/request_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace kestrane::log {

namespace {

// A non-owning view, one per thread and empty at first, so reading or setting it needs no lock.
thread_local std::string_view current_id;

// splitmix64: a fast generator whose outputs of distinct states differ.
std::uint64_t next_random() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return seed ^ static_cast<std::uint64_t>(
                      std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  // The increment is odd, so the state takes all 2^64 values before repeating; the mixing below is
  // invertible, so one thread's outputs don't repeat sooner either.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::string_view current_request_id() { return current_id; }

void set_current_request_id(std::string_view id) { current_id = id; }

RequestIdScope::RequestIdScope(std::string_view id) : previous_(current_id) { current_id = id; }

// Restores unconditionally, so nested scopes must end in reverse order, on the thread that opened
// them.
RequestIdScope::~RequestIdScope() { current_id = previous_; }

bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x21) or unsigned (above
  // 0x7E).
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Zero-padded to a fixed width: 0x2a gives 000000000000002a.
std::string new_request_id() { return fmt::format("{:016x}", next_random()); }

std::string request_id_or_new(const std::string* client_id) {
  if (client_id != nullptr && valid_request_id(*client_id)) return *client_id;
  return new_request_id();
}

}  // namespace kestrane::log
