// Small pure checks used to confirm credential candidates.
#include "guard/text_checks.hpp"

#include <array>
#include <cmath>

namespace kestrane::guard {

namespace {

// Entry n is what eight shift steps make of byte n, so `crc32` can take a whole byte per lookup.
// Being constexpr, the table is built at compile time.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

constexpr std::string_view kBase62 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Takes both the URL-safe and the standard spelling of digits 62 and 63; -1 marks any other
// character, '=' included.
int base64url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

// The caller must have checked `is_hex` first: whatever is not a digit or a-f is treated as A-F.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The backslash at `at` starts an escape: an even number of backslashes before it.
bool unescaped_backslash(std::string_view text, std::size_t at) {
  // In `\\n` the second backslash has one before it, so the run is 1 and it starts no escape: the
  // `n` is a plain letter.
  std::size_t run = 0;
  while (run < at && text[at - run - 1] == '\\') ++run;
  return run % 2 == 0;
}

}  // namespace

EscapeBefore escape_before(std::string_view text, std::size_t pos) {
  if (pos > text.size()) return {};
  if (pos >= 6 && text[pos - 6] == '\\' && text[pos - 5] == 'u' && is_hex(text[pos - 4]) &&
      is_hex(text[pos - 3]) && is_hex(text[pos - 2]) && is_hex(text[pos - 1]) &&
      unescaped_backslash(text, pos - 6)) {
    const int code = (hex_value(text[pos - 4]) << 12) | (hex_value(text[pos - 3]) << 8) |
                     (hex_value(text[pos - 2]) << 4) | hex_value(text[pos - 1]);
    return {6, code < 0x80 ? static_cast<char>(code) : '\x80'};
  }
  if (pos >= 3 && text[pos - 3] == '%' && is_hex(text[pos - 2]) && is_hex(text[pos - 1])) {
    return {3, static_cast<char>((hex_value(text[pos - 2]) << 4) | hex_value(text[pos - 1]))};
  }
  if (pos >= 2 && text[pos - 2] == '\\' && unescaped_backslash(text, pos - 2)) {
    switch (text[pos - 1]) {
      case 'n':
        return {2, '\n'};
      case 't':
        return {2, '\t'};
      case 'r':
        return {2, '\r'};
      case 'b':
        return {2, '\b'};
      case 'f':
        return {2, '\f'};
      case '"':
      case '\\':
      case '/':
      case '\'':
        return {2, text[pos - 1]};
      default:
        break;
    }
  }
  return {};
}

std::optional<CharBefore> char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  // Only a letter or digit can end an escape that changes what the reader sees.
  const char last = text[pos - 1];
  // The punctuation marks are listed because they too can end a two-character escape, such as
  // `\"`.
  if (is_alnum(last) || last == '"' || last == '\\' || last == '/' || last == '\'') {
    EscapeBefore e = escape_before(text, pos);
    if (e.length != 0) return CharBefore{e.decoded, pos - e.length};
  }
  return CharBefore{last, pos - 1};
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (char ch : bytes) c = kCrcTable[(c ^ static_cast<unsigned char>(ch)) & 0xFFU] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

std::string base62(std::uint32_t value, std::size_t width) {
  std::string out;
  // Zero skips the loop and comes out as padding alone. 62 gives "10", or "000010" at width 6; a
  // longer result is never cut.
  while (value != 0) {
    out.insert(out.begin(), kBase62[value % 62]);
    value /= 62;
  }
  if (out.size() < width) out.insert(0, width - out.size(), '0');
  return out;
}

bool base62_crc32_ok(std::string_view body36) {
  // Checked first because `substr(30)` throws on a shorter text. Six digits hold every 32-bit
  // value, as 62^6 exceeds 2^32, so both sides have equal length.
  if (body36.size() != 36) return false;
  return base62(crc32(body36.substr(0, 30)), 6) == body36.substr(30);
}

double shannon_entropy(std::string_view text) {
  if (text.empty()) return 0.0;
  std::array<std::uint32_t, 256> counts{};
  for (char c : text) ++counts[static_cast<unsigned char>(c)];
  double n = static_cast<double>(text.size());
  double h = 0.0;
  for (std::uint32_t count : counts) {
    // An absent byte adds nothing, and log2(0) would turn the sum into NaN. For "aabb" the two
    // halves add 0.5 each, giving 1.0.
    if (count == 0) continue;
    double p = count / n;
    h -= p * std::log2(p);
  }
  return h;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = base64url_digit(c);
    if (d < 0) return std::nullopt;
    // Old bits shifted off the top were already written out, as fewer than 8 are ever pending.
    // "TQ" is 19 and 16: acc is 1232 with 12 bits, 1232 >> 4 yields 'M', and the last 4 bits are
    // dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFFU));
    }
  }
  return out;
}

}  // namespace kestrane::guard
