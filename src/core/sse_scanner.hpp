// Reads token usage out of server-sent-event lines as the bytes pass by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane {

// Longest unfinished line kept between chunks; a longer one is dropped from
// scanning up to its line feed (the relayed bytes are never touched).
inline constexpr std::size_t kMaxPendingSseLine = 65536;

// Usage counts of one event line: both non-negative integers, not both zero.
struct SseUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

// Parses one complete line (without its line feed; one trailing CR allowed).
// Returns true and fills `usage` when it is a "data: " line with usable usage.
bool parse_sse_usage_line(std::string_view line, SseUsage& usage);

// True for a complete line (without its line feed; one trailing CR allowed)
// that is a "data: " event whose payload has an empty "choices" array and a
// "usage" object: the event that only reports usage.
bool is_usage_only_event(std::string_view line);

// Takes the usage-only events, each with the blank line that ends it, out of
// an event stream. Every other byte is passed on as received; only an
// unfinished line is held until its line feed arrives (or, past
// kMaxPendingSseLine bytes, passed on unread).
class UsageEventFilter {
 public:
  // The bytes to pass on now.
  std::string feed(std::string_view chunk);
  // Whether an unfinished line is held.
  bool holding() const { return !held_.empty(); }
  // The held bytes, at the end of the stream.
  std::string release();

 private:
  void complete_line(std::string_view line, std::string& out);

  std::string held_;
  bool passing_line_ = false;  // an overlong line, passed on up to its line feed
  bool dropped_event_ = false;  // the last complete line was a dropped event
};

// Splits a byte stream into lines across chunk boundaries; each complete line
// is looked at exactly once, after its line feed arrives.
class SseLineScanner {
 public:
  // Scans one chunk; calls `sink` for every line with usable usage.
  template <class Sink>
  void feed(std::string_view chunk, Sink&& sink) {
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        keep_unfinished(chunk);
        return;
      }
      std::string_view piece = chunk.substr(0, lf);
      chunk.remove_prefix(lf + 1);
      if (discarding_) {
        // The tail of an overlong line: skip it, resume after its line feed.
        discarding_ = false;
        continue;
      }
      SseUsage usage;
      bool found;
      if (pending_.empty()) {
        found = parse_sse_usage_line(piece, usage);
      } else {
        pending_.append(piece);
        found = parse_sse_usage_line(pending_, usage);
        pending_.clear();
      }
      if (found) sink(usage);
    }
  }

  // Bytes of the unfinished line currently held.
  std::size_t pending_size() const { return pending_.size(); }

 private:
  void keep_unfinished(std::string_view tail);

  std::string pending_;
  bool discarding_ = false;
};

}  // namespace kestrane
