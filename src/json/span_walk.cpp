// The span walk: an iterative, allocation-light pass over a JSON text.
#include "json/span_walk.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace kestrane::json {

// Walks a JSON text once without recursion, checks its syntax and reports containers and scalars
// to a visitor as byte spans with their paths. The walk scans strings without decoding their
// values, so a caller that wants the characters passes the span to the decoder. One visitor built
// on the walk picks unsigned counts out of a top-level member. Type peeking, whitespace removal
// and span editing work on the raw text without a walk and leave its syntax unchecked.
std::string Path::dotted() const {
  std::string out;
  for (const Step& s : steps_) {
    if (!out.empty()) out.push_back('.');
    if (s.in_array) {
      out += std::to_string(s.index);
    } else {
      out.append(s.key);
    }
  }
  return out;
}

namespace {

// The offset of the first quote, backslash or control character of `text`
// at or after `at` (text.size() when there is none), eight bytes at a time.
std::size_t plain_run(std::string_view text, std::size_t at) {
  // Multiplying a byte value by kOnes copies it into all eight lanes of a word; kHighs keeps the
  // top bit of each lane, where the zero test below leaves its mark.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // Sixteen at a time where the vector unit is there.
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i backslash16 = _mm_set1_epi8('\\');
  const __m128i control16 = _mm_set1_epi8(0x1F);
  while (at + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    // SSE2 has no unsigned byte comparison, so control characters are found through the maximum:
    // max(v, 0x1F) equals 0x1F just when v is at most 0x1F. UTF-8 bytes from 0x80 up compare as
    // large and do not stop the scan.
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote16), _mm_cmpeq_epi8(v, backslash16)),
        _mm_cmpeq_epi8(_mm_max_epu8(v, control16), control16));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return at + static_cast<std::size_t>(std::countr_zero(mask));
    at += 16;
  }
#endif
  while (at + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    // The XOR turns a matching byte into zero, so one zero-byte test serves both the quote and the
    // backslash.
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // A byte's high bit is set where it is zero (or below 0x20); the lowest
    // such byte is exact, the borrow only reaching the bytes after it.
    const std::uint64_t hits = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                               ((word - kOnes * 0x20) & ~word);
    const std::uint64_t found = hits & kHighs;
    if (found != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return at + static_cast<std::size_t>(std::countr_zero(found)) / 8;
      } else {
        return at + static_cast<std::size_t>(std::countl_zero(found)) / 8;
      }
    }
    at += 8;
  }
  while (at < size) {
    const char c = data[at];
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) break;
    ++at;
  }
  return at;
}

}  // namespace

// Keeps the containers still open in frames_ and the steps to the current value in path_, so
// nesting costs vector entries and not call stack. The parsing methods share the cursor p_ and
// return false only after error() has filled error_; a stop asked for by the visitor returns true
// with stopped_ set.
class Walker {
 public:
  Walker(std::string_view text, Visitor& visitor, std::size_t max_depth)
      : t_(text), v_(visitor), max_depth_(max_depth) {
    // Room for the nesting of any request seen in practice, made once.
    path_.steps_.reserve(16);
    frames_.reserve(16);
  }

  // Gives nullopt both for a complete text and for a walk the visitor stopped. After a stop the
  // rest of the text is unread, so nullopt then says nothing about its syntax and the trailing
  // check is skipped.
  std::optional<WalkError> run() {
    ws();
    if (!value_loop()) return std::move(error_);
    if (stopped_) return std::nullopt;
    ws();
    if (p_ != t_.size()) return fail("trailing characters");
    return std::nullopt;
  }

 private:
  // begin is the offset of the opening bracket, kept so that close() can be given the span of the
  // whole container.
  struct Frame {
    Kind kind;
    std::size_t begin;
  };

  bool eof() const { return p_ >= t_.size(); }
  char peek() const { return t_[p_]; }

  void ws() {
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  std::optional<WalkError> fail(std::string_view what) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < p_ && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    WalkError e;
    e.message = std::string(what) + " at line " + std::to_string(line) + " column " +
                std::to_string(column);
    e.offset = p_;
    error_ = std::move(e);
    return error_;
  }
  bool error(std::string_view what) {
    fail(what);
    return false;
  }
  // Returns true so that value_loop() ends without an error; run() tells this from a finished
  // value by stopped_.
  bool stop() {
    stopped_ = true;
    return true;
  }

  // A string literal starting at p_ (a quote); p_ ends after its closing quote.
  bool string(bool& escaped) {
    escaped = false;
    ++p_;
    for (;;) {
      p_ = plain_run(t_, p_);
      if (eof()) return error("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      escaped = true;
      ++p_;
      if (eof()) return error("EOF while parsing a string");
      c = peek();
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          continue;
        case 'u':
          ++p_;
          // The four digits are checked one at a time, so a text that ends inside the escape gives
          // the EOF message and a wrong digit leaves p_ on that digit.
          for (int i = 0; i < 4; ++i, ++p_) {
            if (eof()) return error("EOF while parsing a string");
            if (!std::isxdigit(static_cast<unsigned char>(peek()))) return error("invalid escape");
          }
          continue;
        default:
          return error("invalid escape");
      }
    }
  }

  bool digits() {
    std::size_t from = p_;
    while (!eof() && peek() >= '0' && peek() <= '9') ++p_;
    return p_ != from;
  }

  // Needs a byte at p_, which value_loop() has already looked at. A leading zero ends the integer
  // part, so in "01" the number is "0" and the "1" is refused by whatever follows: as trailing
  // characters at the top level, or as a missing comma inside an array.
  bool number() {
    if (peek() == '-') ++p_;
    if (eof()) return error("EOF while parsing a value");
    if (peek() == '0') {
      ++p_;
    } else if (!digits()) {
      return error("invalid number");
    }
    if (!eof() && peek() == '.') {
      ++p_;
      if (!digits()) return error("invalid number");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++p_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++p_;
      if (!digits()) return error("invalid number");
    }
    return true;
  }

  bool literal(std::string_view word) {
    // substr() shortens at the end of the text, so a cut-off "tru" compares unequal and is
    // reported as "expected value", not as an early end.
    if (t_.substr(p_, word.size()) != word) return error("expected value");
    p_ += word.size();
    return true;
  }

  // Reads a member name at p_ and makes it the path's last step.
  bool key() {
    if (eof()) return error("EOF while parsing an object");
    if (peek() != '"') return error("key must be a string");
    std::size_t begin = p_;
    bool escaped = false;
    if (!string(escaped)) return false;
    Step step;
    // The span takes in both quotes, as decode_string() expects; the unescaped key below drops
    // them by skipping one byte and shortening by two.
    step.key_span = Span{begin, p_};
    std::size_t depth = path_.steps_.size();
    if (escaped) {
      // A decoded key needs storage that outlives this call, one slot per depth. The slots are
      // held by pointer so that growing the vector does not move strings that outer steps still
      // refer to. A later escaped key at the same depth overwrites its slot, by which time the
      // earlier step has been popped.
      if (path_.decoded_keys_.size() <= depth) path_.decoded_keys_.resize(depth + 1);
      auto& slot = path_.decoded_keys_[depth];
      if (!slot) slot = std::make_unique<std::string>();
      decode_string(step.key_span.of(t_), *slot);
      step.key = *slot;
    } else {
      step.key = t_.substr(begin + 1, p_ - begin - 2);
    }
    path_.steps_.push_back(step);
    ws();
    if (eof()) return error("EOF while parsing an object");
    if (peek() != ':') return error("expected `:`");
    ++p_;
    return true;
  }

  // The outer loop reads one value or enters one container; the inner loop then handles what may
  // follow a value. Opening a non-empty container goes back to the outer loop with a step for its
  // first member already on the path.
  bool value_loop() {
    for (;;) {
      // A value starts at p_ (after white space).
      ws();
      if (eof()) return error("EOF while parsing a value");
      const std::size_t begin = p_;
      const char c = peek();
      if (c == '{' || c == '[') {
        const Kind kind = c == '{' ? Kind::Object : Kind::Array;
        // Tested before the visitor hears of the container. With a limit of 2, "[[" is accepted
        // and a third bracket is refused; scalars do not count towards the depth.
        if (frames_.size() >= max_depth_) return error("recursion limit exceeded");
        // Called before a step for the contents is pushed, so open() sees the container's own
        // path, the same one close() gets later.
        if (!v_.open(path_, kind, begin)) return stop();
        frames_.push_back(Frame{kind, begin});
        ++p_;
        ws();
        if (!eof() && peek() == (kind == Kind::Object ? '}' : ']')) {
          ++p_;
          if (!close_frame()) return true;
        } else if (kind == Kind::Object) {
          if (!key()) return false;
          continue;
        } else {
          Step step;
          step.in_array = true;
          path_.steps_.push_back(step);
          continue;
        }
      } else {
        bool escaped = false;
        Kind kind;
        if (c == '"') {
          kind = Kind::String;
          if (!string(escaped)) return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          kind = Kind::Number;
          if (!number()) return false;
        } else if (c == 't') {
          kind = Kind::True;
          if (!literal("true")) return false;
        } else if (c == 'f') {
          kind = Kind::False;
          if (!literal("false")) return false;
        } else if (c == 'n') {
          kind = Kind::Null;
          if (!literal("null")) return false;
        } else {
          return error("expected value");
        }
        // p_ is already past the scalar, so the span covers the whole literal, quotes included for
        // a string. At the top level the path is empty.
        if (!v_.scalar(path_, kind, Span{begin, p_}, escaped)) return stop();
      }
      // After a value: the next element, or the end of one or more containers.
      for (;;) {
        // No open container means the top-level value is complete; run() then checks what follows
        // it.
        if (frames_.empty()) return true;
        ws();
        if (eof()) {
          return error(frames_.back().kind == Kind::Object ? "EOF while parsing an object"
                                                           : "EOF while parsing a list");
        }
        const Frame& top = frames_.back();
        const char n = peek();
        if (n == ',') {
          ++p_;
          // The finished value's step is removed first. An object gets a new step from key(),
          // while an array puts the old one back with its index raised, so in [7,8] the path moves
          // from 0 to 1. A trailing comma fails on the next read, because a closing bracket is
          // neither a key nor a value.
          Step last = path_.steps_.back();
          path_.steps_.pop_back();
          ws();
          if (top.kind == Kind::Object) {
            if (!key()) return false;
          } else {
            last.index += 1;
            path_.steps_.push_back(last);
          }
          break;
        }
        if (n != (top.kind == Kind::Object ? '}' : ']')) {
          return error(top.kind == Kind::Object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
        ++p_;
        // Drops the last member's step so that close() sees the container's own path. An empty
        // container never pushed one, which is why its branch above closes without a pop.
        path_.steps_.pop_back();
        if (!close_frame()) return true;
      }
    }
  }

  // The container whose closing bracket was just read; false when the visitor stops.
  bool close_frame() {
    // The frame is copied out because pop_back() ends the life of the element, and the visitor is
    // called after it.
    Frame f = frames_.back();
    frames_.pop_back();
    if (!v_.close(path_, f.kind, Span{f.begin, p_})) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  std::string_view t_;
  Visitor& v_;
  std::size_t max_depth_;
  std::size_t p_ = 0;
  Path path_;
  std::vector<Frame> frames_;
  std::optional<WalkError> error_;
  bool stopped_ = false;
};

std::optional<WalkError> walk(std::string_view text, Visitor& visitor, std::size_t max_depth) {
  Walker walker(text, visitor, max_depth);
  return walker.run();
}

namespace {

// Reads up to four digits. A short input gives a smaller number and a character that is not
// hexadecimal counts as zero; text that passed the walk has neither.
unsigned hex4(std::string_view s) {
  unsigned v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
  }
  return v;
}

}  // namespace

// Takes the literal with its quotes and replaces the contents of out, so literal must not point
// into out. Anything shorter than two bytes gives an empty string. Escapes are not validated here;
// the walk does that.
void decode_string(std::string_view literal, std::string& out) {
  out.clear();
  if (literal.size() < 2) return;
  const std::string_view s = literal.substr(1, literal.size() - 2);
  // No escape decodes to more bytes than it takes (six for at most three,
  // twelve for four): the text is written into room of the literal's size.
  out.resize(s.size());
  char* const begin = out.data();
  char* w = begin;
  const char* const src = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i backslash16 = _mm_set1_epi8('\\');
#endif
  for (std::size_t i = 0; i < n;) {
    // The bytes up to the next backslash, copied as they are scanned: the
    // output never runs ahead of the input, so sixteen bytes always fit.
    bool at_backslash = false;
#if defined(__SSE2__)
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      // The full sixteen bytes are stored even when a backslash lies among them. w then advances
      // only to the backslash, so the surplus is overwritten by later output or cut off by the
      // final resize.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash16)));
      if (mask != 0) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(mask));
        i += k;
        w += k;
        at_backslash = true;
        break;
      }
      i += 16;
      w += 16;
    }
#endif
    if (!at_backslash) {
      while (i < n && src[i] != '\\') *w++ = src[i++];
    }
    // When the run reached the end of the text there is no backslash to skip; i then passes n and
    // the check below ends the loop.
    ++i;  // the backslash
    if (i >= n) break;
    const char c = s[i++];
    switch (c) {
      case 'b': *w++ = '\b'; break;
      case 'f': *w++ = '\f'; break;
      case 'n': *w++ = '\n'; break;
      case 'r': *w++ = '\r'; break;
      case 't': *w++ = '\t'; break;
      case 'u': {
        std::uint32_t cp = hex4(s.substr(i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i, 2) == "\\u") {
          std::uint32_t low = hex4(s.substr(i + 2));
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        // A surrogate left out of its pair has no character of its own.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        // The code point is written as UTF-8 in one to four bytes: U+00E9 becomes C3 A9 and U+20AC
        // becomes E2 82 AC.
        if (cp < 0x80) {
          *w++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
          *w++ = static_cast<char>(0xC0 | (cp >> 6));
          *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          *w++ = static_cast<char>(0xE0 | (cp >> 12));
          *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          *w++ = static_cast<char>(0xF0 | (cp >> 18));
          *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default: *w++ = c; break;  // '"', '\\', '/'
    }
  }
  out.resize(static_cast<std::size_t>(w - begin));
}

std::string decode_string(std::string_view literal) {
  std::string out;
  decode_string(literal, out);
  return out;
}

namespace {

// Collects numbers directly inside the chosen top-level member or one object further down. counts_
// is parallel to names_ and must be at least as long.
class CountsReader : public Visitor {
 public:
  CountsReader(std::string_view text, std::string_view member,
               std::span<const std::string_view> names, std::span<std::uint64_t> counts,
               MemberCounts& out)
      : text_(text), member_(member), names_(names), counts_(counts), out_(out) {}

  bool open(const Path& path, Kind kind, std::size_t) override {
    if (path.depth() == 0) out_.object = kind == Kind::Object;
    // A repeated member starts over, so the last occurrence decides both found and the counts.
    if (path.depth() == 1 && path.key(0) == member_) restart(kind == Kind::Object);
    return true;
  }
  bool scalar(const Path& path, Kind kind, Span span, bool) override {
    // The member may also be a scalar such as null, which clears the counts of an earlier object
    // of the same name.
    if (path.depth() == 1 && path.key(0) == member_) restart(false);
    // Depth 2 is a number directly in the member and depth 3 one in a nested object; array
    // elements at either level are passed over.
    if (kind != Kind::Number || path.depth() < 2 || path.depth() > 3 || path.key(0) != member_ ||
        path[1].in_array || path.back().in_array) {
      return true;
    }
    const std::string_view outer = path.key(1);
    const std::string_view inner = path.depth() == 3 ? path.key(2) : std::string_view();
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (!named(names_[i], outer, inner)) continue;
      const std::string_view digits = span.of(text_);
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // Only a plain unsigned integer that fits 64 bits counts. "12" gives 12, while "-1", "1.5",
      // "1e3" and a value too large give 0.
      const bool count = ec == std::errc() && end == digits.data() + digits.size();
      counts_[i] = count ? value : 0;
    }
    return true;
  }

 private:
  // "outer" or "outer.inner".
  static bool named(std::string_view name, std::string_view outer, std::string_view inner) {
    if (inner.empty()) return name == outer;
    return name.size() == outer.size() + 1 + inner.size() && name.starts_with(outer) &&
           name[outer.size()] == '.' && name.ends_with(inner);
  }
  // Resets the counts along with the flag, so numbers from an earlier occurrence do not mix with
  // those of the new one.
  void restart(bool found) {
    out_.found = found;
    std::fill(counts_.begin(), counts_.end(), 0);
  }

  std::string_view text_;
  std::string_view member_;
  std::span<const std::string_view> names_;
  std::span<std::uint64_t> counts_;
  MemberCounts& out_;
};

}  // namespace

std::optional<MemberCounts> member_counts(std::string_view text, std::string_view member,
                                          std::span<const std::string_view> names,
                                          std::span<std::uint64_t> counts) {
  MemberCounts out;
  std::fill(counts.begin(), counts.end(), 0);
  CountsReader reader(text, member, names, counts, out);
  // walk() returns a value on failure, hence nullopt here. The counts may then already hold
  // numbers read before the error.
  if (walk(text, reader)) return std::nullopt;
  return out;
}

// Finds the type only when it is the first member, spelled without escapes, with a string value.
// {"type":"ping"} gives ping, while {"id":1,"type":"ping"} gives nullopt. The result points into
// text, and nothing after the closing quote is looked at.
std::optional<std::string_view> leading_type(std::string_view text) {
  // Called for every event of a stream: plain pointer steps, no searches.
  const char* p = text.data();
  const char* const e = p + text.size();
  auto blanks = [&] {
    while (p != e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  auto take = [&](char c) {
    blanks();
    if (p == e || *p != c) return false;
    ++p;
    return true;
  };
  if (!take('{')) return std::nullopt;
  blanks();
  constexpr std::string_view kKey = "\"type\"";
  if (static_cast<std::size_t>(e - p) < kKey.size() || std::memcmp(p, kKey.data(), kKey.size()) != 0) {
    return std::nullopt;
  }
  p += kKey.size();
  if (!take(':') || !take('"')) return std::nullopt;
  const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
  if (quote == nullptr) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(quote - p);
  // With a backslash before it, the quote found may itself be escaped and the raw bytes are not
  // the decoded value, so such a type is not returned.
  if (std::memchr(p, '\\', size) != nullptr) return std::nullopt;
  return std::string_view(p, size);
}

// Drops white space outside strings and copies everything else unchanged, so the output is never
// longer than the input and one reservation is enough.
std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // An escape is copied as a pair, so that the quote in \" does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

// Edits may come in any order, but their spans must lie within text and must not overlap: the gap
// before an edit is an unsigned difference that would wrap. Replacing bytes 1 to 3 of "abcdef"
// with "X" gives "aXdef". An empty span inserts its text.
std::string apply_edits(std::string_view text, std::vector<Edit> edits) {
  if (edits.empty()) return std::string(text);
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.span.begin < b.span.begin; });
  std::size_t size = text.size();
  // Removes each span before adding its replacement, giving the exact final length: 6 - 2 + 1 = 5
  // in that example.
  for (const Edit& e : edits) size = size - e.span.size() + e.text.size();
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  for (const Edit& e : edits) {
    out.append(text.substr(at, e.span.begin - at));
    out.append(e.text);
    at = e.span.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace kestrane::json
