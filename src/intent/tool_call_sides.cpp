// Which side made each tool call.
#include "intent/tool_call_sides.hpp"

namespace kestrane {

// Pairs a list ordered by time of remembering with a map from id to list node, both changed
// together under the mutex. Remembering drops expired entries from the front, then refreshes a
// known id or appends a new one. Lookups remove nothing, so the size can include entries already
// too old to be returned.
ToolCallSides::ToolCallSides(std::size_t capacity, std::chrono::steady_clock::duration keep,
                             Clock clock)
    : capacity_(capacity == 0 ? 1 : capacity), keep_(keep), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ToolCallSides::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ToolCallSides::expire(std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && now - order_.front().at > keep_) {
    // The map key is a view of the node's id, so it must go before the node is freed.
    by_id_.erase(order_.front().id);
    order_.pop_front();
  }
}

void ToolCallSides::remember(std::string_view id, Side side) {
  if (id.empty()) return;
  const auto at = now();
  std::lock_guard lock(mutex_);
  expire(at);
  if (auto found = by_id_.find(id); found != by_id_.end()) {
    // Newest again: moved to the end with its new side and time.
    found->second->side = side;
    found->second->at = at;
    // Splicing relinks the node without copying it, so the map's iterator and key stay valid.
    order_.splice(order_.end(), order_, found->second);
    return;
  }
  if (order_.size() >= capacity_) {
    by_id_.erase(order_.front().id);
    order_.pop_front();
  }
  order_.push_back(Entry{std::string(id), side, at});
  auto last = std::prev(order_.end());
  by_id_.emplace(last->id, last);
}

std::optional<Side> ToolCallSides::side_of(std::string_view id) const {
  const auto at = now();
  std::lock_guard lock(mutex_);
  auto found = by_id_.find(id);
  if (found == by_id_.end() || at - found->second->at > keep_) return std::nullopt;
  return found->second->side;
}

std::size_t ToolCallSides::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace kestrane
