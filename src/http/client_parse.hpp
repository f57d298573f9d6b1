// Reading an HTTP/1.1 response: the head (status line and header fields) and
// the body framing (content-length, chunked, or until the connection closes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace kestrane::http {

struct ResponseHead {
  int status = 0;
  int minor_version = 1;  // HTTP/1.x
  Headers headers;        // names lower-cased, values trimmed
};

enum class HeadParse { Incomplete, Done, Invalid };

// Parses one response head at the start of `data`. On Done, `consumed` is the
// length of the head including its blank line.
HeadParse parse_response_head(std::string_view data, ResponseHead& head, std::size_t& consumed);

// Largest response head accepted.
inline constexpr std::size_t kMaxResponseHead = 64 * 1024;

// Strips the framing off a response body fed to it in pieces.
class BodyDecoder {
 public:
  enum class Mode { Empty, Length, Chunked, UntilClose };

  // The framing a response uses (a reply to POST).
  static BodyDecoder for_response(const ResponseHead& head, bool& valid);

  Mode mode() const { return mode_; }
  // Consumes framing and payload from the front of `in`, appending payload to
  // `out`; stops at the end of the body. False on malformed framing.
  bool feed(std::string_view& in, std::string& out);
  bool done() const { return state_ == State::Done; }
  // The connection reached its end: completes an until-close body.
  void on_eof() {
    if (mode_ == Mode::UntilClose) state_ = State::Done;
  }
  // Payload bytes still announced (content-length mode).
  std::uint64_t remaining() const { return remaining_; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Raw };
  Mode mode_ = Mode::Empty;
  State state_ = State::Done;
  std::uint64_t remaining_ = 0;
  std::string line_;  // a size or trailer line split across reads
};

}  // namespace kestrane::http
