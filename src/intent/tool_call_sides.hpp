// Which side (the local model or the remote API) made each tool call, so
// that the call's answer goes back to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "intent/request_class.hpp"

namespace kestrane {

// Which side made each tool call, kept at least `keep` after it was
// remembered and at most `capacity` calls (the oldest forgotten first).
// Thread-safe; every call takes one short lock.
class ToolCallSides {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kDefaultCapacity = 65536;
  static constexpr std::chrono::minutes kDefaultKeep{90};

  explicit ToolCallSides(std::size_t capacity = kDefaultCapacity,
                         std::chrono::steady_clock::duration keep = kDefaultKeep,
                         Clock clock = {});

  // An answer carrying the tool call `id` came from `side`. An empty id is ignored.
  void remember(std::string_view id, Side side);
  // The side that made the call, while it is remembered.
  std::optional<Side> side_of(std::string_view id) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string id;
    Side side;
    std::chrono::steady_clock::time_point at;
  };
  std::chrono::steady_clock::time_point now() const;
  void expire(std::chrono::steady_clock::time_point now);

  std::size_t capacity_;
  std::chrono::steady_clock::duration keep_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_id_;
};

}  // namespace kestrane
