// Small pure checks used to confirm credential candidates: character classes,
// CRC-32 with base62 checksums, Shannon entropy and base64url decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::guard {

inline bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// A-Z a-z 0-9 - _
inline bool is_base64url(char c) { return is_alnum(c) || c == '-' || c == '_'; }
// A-Z a-z 0-9 + /
inline bool is_base64(char c) { return is_alnum(c) || c == '+' || c == '/'; }
inline bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

inline bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An escape that ends right before `pos`: a JSON backslash escape (`\n`,
// `\"`, `\u000a`, with an odd number of backslashes) or a percent escape
// (`%0A`). `length` is 0 when there is none; `decoded` is the character it
// stands for (for `\u` above 0x7F, a byte that is not alphanumeric).
struct EscapeBefore {
  std::size_t length = 0;
  char decoded = 0;
};
EscapeBefore escape_before(std::string_view text, std::size_t pos);

// The character a reader sees right before `pos`, escapes decoded, and where
// it starts; nullopt at the start of the text.
struct CharBefore {
  char c;
  std::size_t start;
};
std::optional<CharBefore> char_before(std::string_view text, std::size_t pos);

// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
std::uint32_t crc32(std::string_view bytes);

// `value` in base62 (digits, then A-Z, then a-z), most significant first,
// left-padded with '0' to `width` characters.
std::string base62(std::uint32_t value, std::size_t width);

// True for the 30-character random part followed by the 6-character base62
// CRC-32 of that part, the layout of checksummed source-hosting and registry tokens.
bool base62_crc32_ok(std::string_view body36);

// Shannon entropy of the byte distribution, in bits per byte.
double shannon_entropy(std::string_view text);

// Decodes unpadded (or padded) base64url; nullopt on a character outside the alphabet.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kestrane::guard
