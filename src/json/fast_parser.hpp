// A one-pass reader for well-formed JSON held whole in memory, driving the same
// handler events as Boost.JSON's basic_parser. Strings are scanned 16 bytes at
// a time; one without escapes reaches the handler as a view of the text, one
// with escapes whole, unescaped in one go into a buffer the thread keeps.
//
// It takes only the common, plainly valid forms: anything it does not accept
// (a syntax error, a surrogate escape out of pair, an integer of more than 18
// digits, a float that does not fit a double, a long exponent, deep nesting)
// and any handler failure make it give up, and the caller reads the text again
// with basic_parser, which then decides. A text it accepts is read as
// basic_parser reads it.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/escapes.hpp"
#include "types/unicode.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KESTRANE_EXACT_BUFFERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRANE_EXACT_BUFFERS 1
#endif
#endif

namespace kestrane::json_detail {

template <class Handler>
class FastParser {
 public:
  // Deeper nesting is left to basic_parser.
  static constexpr std::size_t kMaxNesting = 64;

  FastParser(Handler& h, std::string_view text)
      : h_(h), p_(text.data()), end_(text.data() + text.size()) {}

  // True when the whole text was read and every event accepted.
  bool parse() {
    ws();
    if (!value()) return false;
    ws();
    return p_ == end_;
  }

 private:
  using sv = boost::json::string_view;

  // Iterative over containers: `open_` holds '{' or '[' per level and
  // `count_` the elements or members met so far.
  bool value() {
    std::size_t depth = 0;
    for (;;) {
      // A value starts at p_.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (depth == kMaxNesting) return false;
          if (!h_.on_object_begin(ec_)) return false;
          open_[depth] = '{';
          count_[depth] = 0;
          ++depth;
          ws();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            if (!h_.on_object_end(0, ec_)) return false;
            --depth;
            break;
          }
          if (!key()) return false;
          continue;
        case '[':
          ++p_;
          if (depth == kMaxNesting) return false;
          if (!h_.on_array_begin(ec_)) return false;
          open_[depth] = '[';
          count_[depth] = 0;
          ++depth;
          ws();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            if (!h_.on_array_end(0, ec_)) return false;
            --depth;
            break;
          }
          continue;
        case '"':
          ++p_;
          if (!string_value()) return false;
          break;
        case 't':
          if (!literal("true", 4) || !h_.on_bool(true, ec_)) return false;
          break;
        case 'f':
          if (!literal("false", 5) || !h_.on_bool(false, ec_)) return false;
          break;
        case 'n':
          if (!literal("null", 4) || !h_.on_null(ec_)) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // A value has ended: close containers or move to the next element.
      for (;;) {
        if (depth == 0) return true;
        ws();
        if (p_ == end_) return false;
        const char open = open_[depth - 1];
        ++count_[depth - 1];
        if (*p_ == ',') {
          ++p_;
          ws();
          if (open == '{' && !key()) return false;
          break;
        }
        if (open == '{' && *p_ == '}') {
          ++p_;
          if (!h_.on_object_end(count_[depth - 1], ec_)) return false;
        } else if (open == '[' && *p_ == ']') {
          ++p_;
          if (!h_.on_array_end(count_[depth - 1], ec_)) return false;
        } else {
          return false;
        }
        --depth;
      }
      ws();
    }
  }

  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // A member name, the colon and the white space before the member's value.
  bool key() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const char* start = p_;
    if (!plain_run()) return false;
    if (*p_ == '"') {
      const sv name(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      if (!h_.on_key(name, name.size(), ec_)) return false;
    } else {
      const sv name = unescape_rest(start);
      if (name.data() == nullptr || !h_.on_key(name, name.size(), ec_)) return false;
    }
    ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    ws();
    return true;
  }

  // A string value after its opening quote.
  bool string_value() {
    const char* start = p_;
    if (!plain_run()) return false;
    if (*p_ == '"') {
      const sv text(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return h_.on_string(text, text.size(), ec_);
    }
    const sv text = unescape_rest(start);
    if (text.data() == nullptr) return false;
    if constexpr (requires { h_.on_json_form(text); }) {
      // The literal as written, when writing the text back gives exactly it.
      if (json_form_) h_.on_json_form(sv(start, static_cast<std::size_t>(p_ - 1 - start)));
    }
    return h_.on_string(text, text.size(), ec_);
  }

  // Moves p_ over characters that stand for themselves (valid UTF-8 included)
  // up to a quote or a backslash. False at a control character, invalid
  // UTF-8 or the end of the text.
  bool plain_run() {
    for (;;) {
      p_ = next_special(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\') return true;
      if (c < 0x20) return false;
      const std::size_t n = utf8_length(p_, end_);
      if (n == 0) return false;
      p_ += n;
    }
  }

  // The literal's text from `start` (its first character) unescaped, in a
  // buffer that lives until the next escaped literal; p_ moves from the first
  // backslash past the closing quote. A null view when the literal is refused.
  // json_form_ tells whether every escape was in the form the writer uses.
  sv unescape_rest(const char* start) {
    // Unescaped text is never longer than its source, and literals come in
    // order: one buffer the size of the rest of the text at the first escaped
    // literal, plus one 16-byte block of slack, holds every later one. It is
    // the thread's kept buffer unless the text is large.
    if (buf_ == nullptr) buf_ = buffer(static_cast<std::size_t>(end_ - start) + kBlock);
    char* const first = buf_;
    char* w = first;
    std::memcpy(w, start, static_cast<std::size_t>(p_ - start));
    w += p_ - start;
    bool same_form = true;
    for (;;) {
      // p_ is at a backslash.
      if (end_ - p_ < 2) return {};
      const auto e = static_cast<unsigned char>(p_[1]);
      p_ += 2;
      // A table rather than a switch: escapes of source text alternate between
      // a few kinds, which an indirect jump keeps mispredicting.
      if (const char c = kUnescaped[e]; c != 0) {
        *w++ = c;
        // The writer writes '/' as itself.
        same_form &= e != '/';
      } else {
        if (e != 'u') return {};
        // The writer writes \u only for control characters, in lower-case hex.
        same_form = false;
        std::uint32_t cp = 0;
        if (!hex4(cp)) return {};
        if (cp >= 0xD800 && cp < 0xE000) {
          // Only a leading surrogate followed by a trailing one is taken here.
          if (cp >= 0xDC00 || end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return {};
          p_ += 2;
          std::uint32_t low = 0;
          if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return {};
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        w = put_utf8(w, cp);
      }
      // The characters up to the next escape or the closing quote.
      for (;;) {
#if defined(__SSE2__)
        if (end_ - p_ >= static_cast<std::ptrdiff_t>(2 * kBlock)) {
          if (unescape_block(w, same_form)) continue;
          // p_ is at a special byte the block left to the code below.
        } else if (end_ - p_ >= static_cast<std::ptrdiff_t>(kBlock)) {
          // Copies the whole block, then keeps what precedes the first special byte.
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          const int mask = special_mask(v);
          if (mask == 0) {
            p_ += kBlock;
            w += kBlock;
            continue;
          }
          const int k = __builtin_ctz(static_cast<unsigned>(mask));
          p_ += k;
          w += k;
        } else
#endif
        {
          while (p_ != end_ && !is_special(static_cast<unsigned char>(*p_))) *w++ = *p_++;
          if (p_ == end_) return {};
        }
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
          ++p_;
          json_form_ = same_form;
          return sv(first, static_cast<std::size_t>(w - first));
        }
        if (c == '\\') break;
        if (c < 0x20) return {};
        const std::size_t n = utf8_length(p_, end_);
        if (n == 0) return {};
        std::memcpy(w, p_, n);
        p_ += n;
        w += n;
      }
    }
  }

  static constexpr std::size_t kBlock = 16;

#if defined(__SSE2__)
  // Unescapes the 16-byte block at p_ into w, with at least 32 bytes of text
  // left. The block is copied whole, and each one-letter escape in it is
  // written over its backslash, the rest of the block copied again one byte
  // closer. The next special byte comes from the block's mask rather than from
  // a fresh scan, so that one escape need not wait for the last one's copy.
  // True when p_ and w have moved past the block; false when they stopped at a
  // special byte left to the caller: the closing quote, an escape other than
  // a one-letter one or with its letter in the next block, a control
  // character, or a multi-byte character that is invalid or runs on into the
  // next block.
  bool unescape_block(char*& w, bool& same_form) {
    const char* const b = p_;
    char* const o = w;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    auto mask = static_cast<unsigned>(special_mask(v));
    std::size_t removed = 0;  // bytes the escapes so far took out of the block
    while (mask != 0) {
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      const auto c = static_cast<unsigned char>(b[k]);
      std::size_t n = 0;
      if (c == '\\' && k + 1 < kBlock) {
        const auto e = static_cast<unsigned char>(b[k + 1]);
        if (const char u = kUnescaped[e]; u != 0) {
          o[k - removed] = u;
          same_form &= e != '/';
          ++removed;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k + 2 - removed),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k + 2)));
          mask &= ~0u << (k + 2);
          continue;
        }
      } else if (c >= 0x80) {
        n = utf8_length(b + k, end_);
      }
      if (n == 0 || k + n > kBlock) {
        p_ = b + k;
        w = o + k - removed;
        return false;
      }
      mask &= ~0u << (k + n);
    }
    p_ = b + kBlock;
    w = o + kBlock - removed;
    return true;
  }
#endif

  // The character each one-letter escape stands for; 0 for the others.
  static constexpr auto kUnescaped = [] {
    std::array<char, 256> t{};
    for (const auto& [c, letter] : kOneLetterEscapes) t[static_cast<unsigned char>(letter)] = c;
    t['/'] = '/';
    return t;
  }();

  // Each thread keeps a buffer of up to this size from one text to the next.
  static constexpr std::size_t kKeptBuffer = 256 * 1024;

  char* buffer(std::size_t size) {
#if defined(KESTRANE_EXACT_BUFFERS)
    // Sized exactly, so that the address sanitizer sees any write past the end.
    own_.reset(new char[size]);
    return own_.get();
#endif
    thread_local std::unique_ptr<char[]> kept;
    thread_local std::size_t kept_size = 0;
    if (size <= kept_size) return kept.get();
    if (size <= kKeptBuffer) {
      kept_size = std::bit_ceil(size);
      kept.reset(new char[kept_size]);
      return kept.get();
    }
    own_.reset(new char[size]);
    return own_.get();
  }

  static bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

#if defined(__SSE2__)
  // Bit i set when byte i is a quote, a backslash, a control character or not ASCII.
  static int special_mask(__m128i v) {
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    // Non-ASCII bytes carry their top bit, which movemask collects as well.
    return _mm_movemask_epi8(_mm_or_si128(hits, v));
  }
#endif

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
      v = v * 16 + d;
    }
    return true;
  }

  static char* put_utf8(char* w, std::uint32_t cp) {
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
    return w;
  }

  // The first byte in [p, end) that is a quote, a backslash, a control
  // character or not ASCII; end when there is none.
  static const char* next_special(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= static_cast<std::ptrdiff_t>(kBlock)) {
      const int mask = special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += kBlock;
    }
#endif
    while (p != end && !is_special(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

  // Length of the well-formed UTF-8 sequence at p (a byte >= 0x80), or 0.
  static std::size_t utf8_length(const char* p, const char* end) {
    return utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? with at most 18 integer
  // digits when there is no fraction or exponent, and an exponent of at most
  // four digits.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::uint64_t u = 0;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') u = u * 10 + static_cast<std::uint64_t>(*p_++ - '0');
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      const char* frac = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exp = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == exp || p_ - exp > 4) return false;
    }
    const sv text(start, static_cast<std::size_t>(p_ - start));
    if (!is_float) {
      if (p_ - digits > 18) return false;
      if (negative) return h_.on_int64(-static_cast<std::int64_t>(u), text, ec_);
      return h_.on_uint64(u, text, ec_);
    }
    double d = 0;
    const auto res = std::from_chars(start, p_, d);
    if (res.ec != std::errc() || res.ptr != p_) return false;
    return h_.on_double(d, text, ec_);
  }

  Handler& h_;
  const char* p_;
  const char* const end_;
  boost::json::error_code ec_;
  char* buf_ = nullptr;
  // Whether the last escaped literal used only the escapes the writer writes.
  bool json_form_ = false;
  std::unique_ptr<char[]> own_;
  char open_[kMaxNesting];
  std::size_t count_[kMaxNesting];
};

}  // namespace kestrane::json_detail
