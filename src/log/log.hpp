// Logging front: levels, targets, formatted events, and a capture for tests.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// True when an event of this level and target passes the installed filter
// (or an active capture wants it).
bool enabled(Level level, std::string_view target);
// Hands one finished event to every output. Call through the helpers below.
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Error, t, f, std::forward<A>(a)...); }

struct Record {
  Level level;
  std::string target;
  std::string message;
  // The request the event belongs to (see request_id.hpp); empty when none.
  std::string request_id;
};

// Records every event (all levels, all targets) emitted by any thread while it
// lives, in addition to the normal outputs. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of the events with this level and target, in order.
  std::vector<std::string> messages(Level level, std::string_view target) const;
  bool contains(Level level, std::string_view target, std::string_view message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrane::log
