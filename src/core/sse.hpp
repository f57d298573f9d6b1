// Server-sent events as every stream of the proxy reads them: one splitter
// that hands on whole events across chunk boundaries, within a bound, and the
// reading of an event's lines and fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// Longest event held while its end has not arrived; a longer one is passed on
// as it comes, unread, up to its end.
inline constexpr std::size_t kMaxSseEvent = 16u << 20;

// Splits a byte stream into events: each ends with a blank line (LF or CRLF
// line ends). Events are handed on with their blank line, as received.
class SseSplitter {
 public:
  // Calls on_event(event) for every whole event `chunk` completes and
  // on_raw(bytes) for the bytes of an overlong event.
  template <class OnEvent, class OnRaw>
  void feed(std::string_view chunk, OnEvent&& on_event, OnRaw&& on_raw) {
    if (passing_) {
      std::size_t from = 0;
      if (!at_line_start_) {
        const std::size_t lf = chunk.find('\n');
        from = lf == std::string_view::npos ? chunk.size() : lf + 1;
      }
      const std::size_t end = from < chunk.size() ? event_end(chunk, from) : std::string_view::npos;
      if (end == std::string_view::npos) {
        if (!chunk.empty()) at_line_start_ = chunk.back() == '\n';
        on_raw(chunk);
        return;
      }
      on_raw(chunk.substr(0, end));
      chunk.remove_prefix(end);
      passing_ = false;
    }
    if (held_.empty()) {
      split(chunk, 0, on_event, on_raw);
      return;
    }
    // Only the held event's last line can have been unfinished: look on from there.
    const std::size_t from = last_line_;
    held_.append(chunk);
    std::string whole = std::move(held_);
    held_.clear();
    split(whole, from, on_event, on_raw);
  }

  // Whether the bytes of an event too long to be held are being passed on.
  bool passing() const { return passing_; }
  // Whether an unfinished event is held.
  bool holding() const { return !held_.empty(); }
  // Whether the held bytes end with a line feed: whole lines whose event the
  // end of the stream may close.
  bool holding_whole_lines() const { return !held_.empty() && held_.back() == '\n'; }
  // Takes the held bytes.
  std::string take_held() {
    std::string out = std::move(held_);
    held_.clear();
    return out;
  }

 private:
  // The offset just past the blank line that ends an event, looking at the
  // lines from `from` (a line start) on; npos when none has arrived.
  static std::size_t event_end(std::string_view text, std::size_t from);

  template <class OnEvent, class OnRaw>
  void split(std::string_view text, std::size_t first_scan, OnEvent& on_event, OnRaw& on_raw) {
    std::size_t start = 0;
    std::size_t scan = first_scan;
    for (;;) {
      const std::size_t end = event_end(text, scan);
      if (end == std::string_view::npos) break;
      on_event(text.substr(start, end - start));
      start = scan = end;
    }
    std::string_view rest = text.substr(start);
    if (rest.empty()) return;
    if (rest.size() > kMaxSseEvent) {
      passing_ = true;
      at_line_start_ = rest.back() == '\n';
      on_raw(rest);
      return;
    }
    held_.assign(rest);
    const std::size_t lf = held_.rfind('\n');
    last_line_ = lf == std::string::npos ? 0 : lf + 1;
  }

  std::string held_;
  std::size_t last_line_ = 0;   // where the held bytes' last line starts
  bool passing_ = false;        // inside an overlong event
  bool at_line_start_ = true;   // passing: the last byte passed ended a line
};

// Calls fn(line) for every line of `event`, without its line end.
template <class F>
void for_each_sse_line(std::string_view event, F&& fn) {
  while (!event.empty()) {
    std::size_t lf = event.find('\n');
    std::string_view line = event.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (lf == std::string_view::npos) return;
    event.remove_prefix(lf + 1);
  }
}

// The value of the field `name` in one line ("data: x" and "data:x" both
// give "x": one space after the colon is dropped), or nullopt.
std::optional<std::string_view> sse_field(std::string_view line, std::string_view name);

// The data of an event: its data lines' values joined by line feeds, as an
// event's reader sees it; nullopt when it has none.
std::optional<std::string> sse_data(std::string_view event);

}  // namespace kestrane
