// What the proxy reads from a relayed Responses answer on its way through:
// the usage of a plain body, and from an event stream the last sequence number
// and the usage of its final event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "responses/answer.hpp"

namespace kestrane::responses {

// The usage of a plain Responses body: outer nullopt when the body is not
// JSON, inner nullopt when it has no usage object.
std::optional<std::optional<ResponsesUsage>> plain_body_usage(std::string_view body);

// Longest unfinished line kept between chunks; a longer one is not scanned.
inline constexpr std::size_t kMaxEventLine = 1 << 20;

// Splits the stream into lines across chunks and looks at each "data:" line once.
class EventScanner {
 public:
  void feed(std::string_view chunk);

  // The highest sequence_number seen so far.
  std::optional<std::uint64_t> last_sequence() const { return last_sequence_; }
  // The usage of response.completed, response.incomplete or response.failed.
  const std::optional<ResponsesUsage>& usage() const { return usage_; }
  // A final event (one of those three, or "error") has been seen.
  bool ended() const { return ended_; }
  // Bytes of the unfinished line held (the stream stopped mid-line when not 0).
  std::size_t pending() const { return pending_.size(); }

  // Scans one complete line (no line feed; a trailing CR allowed).
  void line(std::string_view line);

 private:
  std::string pending_;
  bool overlong_ = false;
  std::optional<std::uint64_t> last_sequence_;
  std::optional<ResponsesUsage> usage_;
  bool ended_ = false;
};

}  // namespace kestrane::responses
