// HTTP/1.1 response head parsing and body de-framing for the outbound client.
#include "http/client_parse.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "http/ascii.hpp"

namespace kestrane::http {

namespace {

// Turns raw response bytes into a head and then into payload. parse_response_head waits for the
// blank line, then gives the first line to parse_status_line and the later ones to add_field; the
// bytes after `consumed` start the body. for_response picks the framing from that head, and feed
// runs a state machine that keeps its place between calls, so a body may be split at any byte.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Each character allowed in a header name (RFC 9110 tchar) in lower case; 0
// for the others.
constexpr std::array<char, 256> kNameChar = [] {
  std::array<char, 256> t{};
  // One lookup both checks and lower-cases a name character; controls, space and bytes from 127 up
  // keep their 0.
  for (int c = 33; c < 127; ++c) t[static_cast<std::size_t>(c)] = ascii_lower(static_cast<char>(c));
  for (char c : std::string_view(":(),/;<=>@[]?{}\"\\")) t[static_cast<unsigned char>(c)] = 0;
  return t;
}();

bool parse_status_line(std::string_view line, ResponseHead& head) {
  // "HTTP/1.1 200" is exactly 12 characters, so the fixed indexes below stay in range.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return false;
  if (!std::isdigit(static_cast<unsigned char>(line[7]))) return false;
  head.minor_version = line[7] - '0';
  for (int i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    // Builds on the zero left by the caller's reset: "204" goes 2, 20, 204.
    head.status = head.status * 10 + (line[i] - '0');
  }
  // The reason phrase may be missing, but a fourth digit, as in "2000", is refused.
  if (line.size() > 12 && line[12] != ' ') return false;
  return head.status >= 100;
}

// One header line (its line end taken off); false when it is malformed.
bool add_field(std::string_view line, Headers& headers) {
  // front() needs a non-empty line, which holds because the caller cuts the head at its first
  // empty line.
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete continuation line: folded into the previous value.
    if (headers.empty()) return false;
    headers.back().value += ' ';
    headers.back().value += trim(line);
    return true;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string name(colon, '\0');
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = kNameChar[static_cast<unsigned char>(line[i])];
    // A space before the colon is refused here too, since it maps to 0.
    if (c == 0) return false;
    name[i] = c;
  }
  if (headers.empty()) headers.reserve(12);
  headers.push_back({std::move(name), std::string(trim(line.substr(colon + 1)))});
  return true;
}

// The last comma-separated element of a header value, trimmed.
std::string_view last_element(std::string_view v) {
  auto comma = v.rfind(',');
  return trim(comma == std::string_view::npos ? v : v.substr(comma + 1));
}

}  // namespace

HeadParse parse_response_head(std::string_view data, ResponseHead& head, std::size_t& consumed) {
  // The head ends at the first empty line (CRLF or a bare LF). Until it has
  // come, nothing is parsed: a head that comes in pieces is looked at again
  // whole once more bytes came. The end is found line by line, so the body
  // that usually follows in the same read is never scanned.
  if (data.starts_with("\n") || data.starts_with("\r\n")) return HeadParse::Invalid;  // no status line
  const char* const bytes = data.data();
  const std::size_t size = data.size();
  std::size_t end = std::string_view::npos;  // the line feed of the last head line
  for (std::size_t pos = 0; pos < size;) {
    const auto* nl = static_cast<const char*>(std::memchr(bytes + pos, '\n', size - pos));
    if (nl == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(nl - bytes);
    if (at + 1 < size && bytes[at + 1] == '\n') {
      end = at;
      consumed = at + 2;
      break;
    }
    if (at + 2 < size && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') {
      end = at;
      consumed = at + 3;
      break;
    }
    pos = at + 1;
  }
  if (end == std::string_view::npos) return size > kMaxResponseHead ? HeadParse::Invalid : HeadParse::Incomplete;

  head = ResponseHead{};
  for (std::size_t pos = 0; pos <= end;) {
    const auto* nl = static_cast<const char*>(std::memchr(bytes + pos, '\n', end + 1 - pos));
    const std::size_t at = static_cast<std::size_t>(nl - bytes);
    std::string_view line(bytes + pos, at - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool ok = pos == 0 ? parse_status_line(line, head) : add_field(line, head.headers);
    if (!ok) return HeadParse::Invalid;
    pos = at + 1;
  }
  return HeadParse::Done;
}

BodyDecoder BodyDecoder::for_response(const ResponseHead& head, bool& valid) {
  valid = true;
  BodyDecoder d;
  if (head.status == 204 || head.status == 304 || head.status < 200) {
    d.mode_ = Mode::Empty;
    d.state_ = State::Done;
    return d;
  }
  std::string_view coding;
  for (const auto& h : head.headers)
    if (h.name == std::string_view("transfer-encoding")) coding = last_element(h.value);
  if (!coding.empty()) {
    if (ascii_iequals(coding, "chunked")) {
      d.mode_ = Mode::Chunked;
      d.state_ = State::Size;
    } else {
      d.mode_ = Mode::UntilClose;
      d.state_ = State::Raw;
    }
    return d;
  }
  const std::string* length = nullptr;
  for (const auto& h : head.headers) {
    if (h.name != std::string_view("content-length")) continue;
    if (length && *length != h.value) {
      valid = false;  // conflicting lengths
      return d;
    }
    length = &h.value;
  }
  if (length) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec != std::errc() || p != length->data() + length->size() || length->empty()) {
      valid = false;
      return d;
    }
    d.mode_ = Mode::Length;
    d.remaining_ = n;
    d.state_ = n == 0 ? State::Done : State::Data;
    return d;
  }
  d.mode_ = Mode::UntilClose;
  d.state_ = State::Raw;
  return d;
}

// True means only that no error was found; the caller asks done() whether the body is complete.
// Bytes past its end stay in `in`.
bool BodyDecoder::feed(std::string_view& in, std::string& out) {
  while (!in.empty()) {
    switch (state_) {
      case State::Done:
        return true;
      case State::Raw:
        out.append(in);
        in = {};
        return true;
      case State::Data: {
        // The minimum is taken in 64 bits, so a huge announced length is not cut before the
        // comparison.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        out.append(in.substr(0, n));
        in.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = mode_ == Mode::Chunked ? State::DataEnd : State::Done;
        break;
      }
      case State::Size:
      case State::DataEnd:
      case State::Trailer: {
        auto nl = in.find('\n');
        const std::size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
        if (line_.size() + take > 4096) return false;  // no sane size or trailer line is this long
        line_.append(in.substr(0, take));
        in.remove_prefix(take);
        // The partial line waits in line_ and the next call continues it.
        if (nl == std::string_view::npos) return true;
        std::string_view line(line_);
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (state_ == State::DataEnd) {
          // Anything between a chunk's data and its line end means the announced size was wrong.
          if (!line.empty()) return false;
          state_ = State::Size;
        } else if (state_ == State::Trailer) {
          if (line.empty()) state_ = State::Done;
        } else {
          // Chunk extensions are dropped: "1a;x=y" leaves "1a", read as hexadecimal 26.
          line = line.substr(0, line.find(';'));
          line = trim(line);
          std::uint64_t size = 0;
          auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
          if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return false;
          remaining_ = size;
          // The zero chunk carries no data; trailer lines follow, discarded up to an empty one.
          state_ = size == 0 ? State::Trailer : State::Data;
        }
        // Cleared only now because `line` points into this buffer.
        line_.clear();
        break;
      }
    }
  }
  return true;
}

}  // namespace kestrane::http
