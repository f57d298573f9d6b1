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
