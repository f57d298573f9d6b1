// Case mapping: ASCII runs word by word in registers, other words through ICU.
#include "types/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace kestrane {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Adds 0x20 to every byte of an all-ASCII word that lies in [lo, hi] (given as 'A'/'Z' or 'a'/'z').
inline std::uint64_t flip_range(std::uint64_t w, unsigned char lo, unsigned char hi) {
  // Bytes are < 0x80, so these additions never carry into the next byte.
  const std::uint64_t ge_lo = w + kOnes * (0x80 - lo);       // high bit set where byte >= lo
  const std::uint64_t gt_hi = w + kOnes * (0x80 - hi - 1);   // high bit set where byte > hi
  const std::uint64_t in = (ge_lo & ~gt_hi) & kHigh;
  return w ^ (in >> 2);  // 0x80 >> 2 == 0x20
}

inline unsigned char ascii_map(unsigned char c, bool upper) {
  if (upper) return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 0x20) : c;
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c;
}

inline bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v';
}

// Maps [from, from+len) of ASCII bytes into out.
void map_ascii(const char* from, std::size_t len, std::string& out, bool upper) {
  const std::size_t base = out.size();
  out.resize(base + len);
  char* dst = out.data() + base;
  std::size_t i = 0;
  const unsigned char lo = upper ? 'a' : 'A';
  const unsigned char hi = upper ? 'z' : 'Z';
  for (; i + 8 <= len; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, from + i, 8);
    w = flip_range(w, lo, hi);
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < len; ++i) dst[i] = static_cast<char>(ascii_map(static_cast<unsigned char>(from[i]), upper));
}

const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return map;
}

// Maps a word that holds non-ASCII bytes through ICU.
void map_icu(std::string_view word, std::string& out, bool upper) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || word.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    out.append(word);
    return;
  }
  const std::size_t base = out.size();
  // Full mappings grow a character to at most three code points; start with a margin.
  std::size_t capacity = word.size() + word.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(base + capacity);
    UErrorCode status = U_ZERO_ERROR;
    const auto src_len = static_cast<int32_t>(word.size());
    const auto cap = static_cast<int32_t>(capacity);
    const int32_t n = upper ? ucasemap_utf8ToUpper(map, out.data() + base, cap, word.data(), src_len, &status)
                            : ucasemap_utf8ToLower(map, out.data() + base, cap, word.data(), src_len, &status);
    if (U_SUCCESS(status)) {
      out.resize(base + static_cast<std::size_t>(n));
      return;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR || n < 0) break;
    capacity = static_cast<std::size_t>(n);
  }
  out.resize(base);
  out.append(word);
}

std::string map_case(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t done = 0;  // bytes of text already written to out
  std::size_t i = 0;
  while (i < n) {
    // Find the next non-ASCII byte, eight at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & kHigh) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    if (i == n) break;
    // Case context (final sigma) never crosses white space, so the word around
    // the non-ASCII byte is mapped on its own.
    std::size_t start = i;
    while (start > done && !is_ascii_space(static_cast<unsigned char>(p[start - 1]))) --start;
    std::size_t end = i;
    while (end < n && !is_ascii_space(static_cast<unsigned char>(p[end]))) ++end;
    map_ascii(p + done, start - done, out, upper);
    map_icu(std::string_view(p + start, end - start), out, upper);
    done = i = end;
  }
  map_ascii(p + done, n - done, out, upper);
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return map_case(text, false); }
std::string unicode_upper(std::string_view text) { return map_case(text, true); }

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (i + len > text.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool letter_or_digit_before(std::string_view text, std::size_t i) {
  if (i == 0 || i > text.size()) return false;
  const auto prev = static_cast<unsigned char>(text[i - 1]);
  if (prev < 0x80) {
    return (prev >= 'a' && prev <= 'z') || (prev >= 'A' && prev <= 'Z') || (prev >= '0' && prev <= '9');
  }
  // Step back over continuation bytes to the lead byte of the last character.
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  if (utf8_sequence_length(text, start) != i - start) return false;
  UChar32 c = 0;
  std::int32_t offset = static_cast<std::int32_t>(start);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<std::int32_t>(i), c);
  return c >= 0 && u_isalnum(c);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kestrane
