// Fuzz target: the one-pass JSON reader against Boost's basic_parser on the same
// bytes. Whatever the one-pass reader accepts, basic_parser accepts too, with
// the same events: the same strings (however they arrive), keys, numbers by
// kind and text, literals and container sizes.
#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/fast_parser.hpp"
#include "json/syntax_check.hpp"

namespace {

namespace bj = boost::json;

// Writes every event as one line of text.
class Recorder {
 public:
  // basic_parser reads these four limits from its handler. The largest size_t means no length or
  // element count makes it refuse an input, so a refusal comes from the syntax or the depth.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // The whole record of one run, compared as a single string at the end, so order matters as much
  // as content.
  std::string events;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return line("{"); }
  // The element count goes into the line, so a miscounted container differs even when its contents
  // match.
  bool on_object_end(std::size_t n, bj::error_code&) { return line("}" + std::to_string(n)); }
  bool on_array_begin(bj::error_code&) { return line("["); }
  bool on_array_end(std::size_t n, bj::error_code&) { return line("]" + std::to_string(n)); }
  // A key, string or number may arrive in pieces. They are only buffered here, so where a reader
  // splits a token leaves no trace in events.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return whole("K", s); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return whole("S", s); }
  bool on_number_part(bj::string_view s, bj::error_code&) { return part(s); }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    const std::string text = number_text(s);
    // "-0" reads as a float however it arrives.
    if (i == 0 && text.front() == '-') return line("F" + text);
    // Tagged by sign, not by callback: 5 gives "U5" here and from on_uint64 alike, while -5 gives
    // "I-5".
    return line((i < 0 ? "I" : "U") + std::to_string(i));
  }
  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
    // Called only to empty pending_; digits left there would be glued to the front of the next
    // key, string or number.
    number_text(s);
    return line("U" + std::to_string(u));
  }
  // The readers take a float's value from its text.
  bool on_double(double, bj::string_view s, bj::error_code&) { return line("F" + number_text(s)); }
  bool on_bool(bool b, bj::error_code&) { return line(b ? "true" : "false"); }
  bool on_null(bj::error_code&) { return line("null"); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool line(const std::string& event) {
    events += event;
    events += '\n';
    return true;
  }
  bool part(bj::string_view s) {
    pending_.append(s.data(), s.size());
    return true;
  }
  // Ends a key or string: "a" as a part and then "b" give "K2:ab", the same as "ab" in one piece.
  // The length keeps a value that itself contains a newline from passing for several events.
  bool whole(const char* tag, bj::string_view s) {
    pending_.append(s.data(), s.size());
    events += tag;
    events += std::to_string(pending_.size());
    events += ':';
    events += pending_;
    pending_.clear();
    return line("");
  }
  std::string number_text(bj::string_view s) {
    pending_.append(s.data(), s.size());
    std::string text;
    // The swap hands over the buffered text and leaves pending_ empty for the next token.
    text.swap(pending_);
    return text;
  }

  // Shared by keys, strings and numbers, which works because each token's final callback empties
  // it before another token starts.
  std::string pending_;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Recorder fast;
  const bool fast_ok = kestrane::json_detail::FastParser<Recorder>(fast, text).parse();

  bj::parse_options options;
  // Replaces Boost's default depth of 32, so that deeper nesting taken by the one-pass reader is
  // not refused here for depth alone.
  options.max_depth = kestrane::json_detail::kMaxDepth;
  bj::basic_parser<Recorder> parser(options);
  bj::error_code ec;
  // The false says no more input follows. write_some can stop after a complete document without an
  // error, as on "{} x", so n must also equal the full size.
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  const bool boost_ok = !ec && n == text.size();

  // The check runs one way: an input that only basic_parser accepts passes without comparison.
  if (fast_ok) {
    check(boost_ok, "what the one-pass reader accepts, basic_parser accepts");
    check(fast.events == parser.handler().events, "both readers give the same events");
  }
  return 0;
}
