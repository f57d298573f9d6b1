// What kind of request an agent sent, decided before any intent: one of its
// small side requests, the answer to a tool call, or an ordinary turn. Also
// the memory of which side made each tool call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/chat.hpp"

namespace kestrane {

// Which model produced an answer.
enum class Side { Local, Remote };
std::string_view side_name(Side side);  // "local", "remote"

// Glob match: '*' any run of bytes, '?' one byte, every other byte itself,
// ASCII letters compared without case.
bool glob_match(std::string_view pattern, std::string_view text);

enum class RequestClass {
  Ordinary,          // intents and routing rules on the user's own words
  Auxiliary,         // no tools, and the model is one of routing.auxiliary-models
  ToolContinuation,  // the newest message answers a tool call
};
std::string_view request_class_name(RequestClass c);  // "ordinary", "auxiliary", "tool_continuation"

struct RequestClassification {
  RequestClass request_class = RequestClass::Ordinary;
  // Auxiliary: the pattern the model matched.
  std::string pattern;
  // ToolContinuation: the ids of the tool results at the end of the
  // conversation, newest first.
  std::vector<std::string> tool_call_ids;
};

// The newest messages decide: after dropping trailing instruction messages
// and user messages that hold none of the user's words (agents send their
// reminders there after a tool result), a tool message makes the request a
// tool continuation. Otherwise a request without tools whose model matches one
// of `auxiliary_models` is auxiliary. Pure.
RequestClassification classify_request(const ChatCompletionRequest& request,
                                       std::span<const std::string> auxiliary_models,
                                       std::span<const std::string> ignore_tags);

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
