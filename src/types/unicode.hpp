// Full Unicode case mapping of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace kestrane {

// Lower-cases with the full (context-sensitive) Unicode mapping; ASCII fast path.
std::string unicode_lower(std::string_view text);

}  // namespace kestrane
