// Full Unicode case mapping (root locale), with a fast path for ASCII text.
#pragma once

#include <string>
#include <string_view>

namespace kestrane {

// Lower-cases with the full Unicode mapping, including the final form of sigma.
// Text that is not valid UTF-8 keeps its ill-formed bytes unchanged.
std::string unicode_lower(std::string_view text);
// Upper-cases with the full Unicode mapping ("straße" becomes "STRASSE").
std::string unicode_upper(std::string_view text);

}  // namespace kestrane
