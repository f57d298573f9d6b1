// HTTP/1.1 response head parsing and body de-framing for the outbound client.
#include "http/client_parse.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "http/ascii.hpp"

namespace kestrane::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Characters allowed in a header name (RFC 9110 tchar).
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> t{};
  for (int c = 33; c < 127; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view(":(),/;<=>@[]?{}\"\\")) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool is_token_char(char c) { return kTokenChar[static_cast<unsigned char>(c)]; }

// The last comma-separated element of a header value, trimmed.
std::string_view last_element(std::string_view v) {
  auto comma = v.rfind(',');
  return trim(comma == std::string_view::npos ? v : v.substr(comma + 1));
}

}  // namespace

HeadParse parse_response_head(std::string_view data, ResponseHead& head, std::size_t& consumed) {
  // The head ends at the first empty line (CRLF or a bare LF).
  std::size_t pos = 0;
  std::size_t end = std::string_view::npos;
  std::size_t lines = 0;
  while (pos < data.size()) {
    auto nl = data.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = data.substr(pos, nl - pos);
    if (line.empty() || line == "\r") {
      if (pos == 0) return HeadParse::Invalid;  // no status line
      end = nl + 1;
      break;
    }
    ++lines;
    pos = nl + 1;
  }
  if (end == std::string_view::npos) return data.size() > kMaxResponseHead ? HeadParse::Invalid : HeadParse::Incomplete;

  head = ResponseHead{};
  head.headers.reserve(lines - 1);  // every line after the status line, at most
  std::string_view rest = data.substr(0, end);
  auto take_line = [&rest]() {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view status_line = take_line();
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ') return HeadParse::Invalid;
  if (!std::isdigit(static_cast<unsigned char>(status_line[7]))) return HeadParse::Invalid;
  head.minor_version = status_line[7] - '0';
  for (int i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(status_line[i]))) return HeadParse::Invalid;
    head.status = head.status * 10 + (status_line[i] - '0');
  }
  if (status_line.size() > 12 && status_line[12] != ' ') return HeadParse::Invalid;
  if (head.status < 100) return HeadParse::Invalid;

  for (;;) {
    std::string_view line = take_line();
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete continuation line: folded into the previous value.
      if (head.headers.empty()) return HeadParse::Invalid;
      head.headers.back().value += ' ';
      head.headers.back().value += trim(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadParse::Invalid;
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return HeadParse::Invalid;
    head.headers.push_back({ascii_lowercase(name), std::string(trim(line.substr(colon + 1)))});
  }
  consumed = end;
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
    if (h.name == "transfer-encoding") coding = last_element(h.value);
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
    if (h.name != "content-length") continue;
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
        if (nl == std::string_view::npos) return true;
        std::string_view line(line_);
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (state_ == State::DataEnd) {
          if (!line.empty()) return false;
          state_ = State::Size;
        } else if (state_ == State::Trailer) {
          if (line.empty()) state_ = State::Done;
        } else {
          line = line.substr(0, line.find(';'));
          line = trim(line);
          std::uint64_t size = 0;
          auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
          if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return false;
          remaining_ = size;
          state_ = size == 0 ? State::Trailer : State::Data;
        }
        line_.clear();
        break;
      }
    }
  }
  return true;
}

}  // namespace kestrane::http
