// Full Unicode case mapping (root locale), with a fast path for ASCII text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane {

// Lower-cases with the full Unicode mapping, including the final form of sigma.
// Text that is not valid UTF-8 keeps its ill-formed bytes unchanged.
std::string unicode_lower(std::string_view text);
// Upper-cases with the full Unicode mapping ("straße" becomes "STRASSE").
std::string unicode_upper(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 for ASCII),
// or 0 when the bytes there are ill-formed or cut short.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t code_point);

// True when the character that ends just before text[i] is a letter or a digit
// (any script); false at the start of the text and after ill-formed bytes.
bool letter_or_digit_before(std::string_view text, std::size_t i);

}  // namespace kestrane
