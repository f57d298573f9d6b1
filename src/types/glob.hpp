// Glob patterns as the settings write them (model maps, prices, auxiliary
// models): '*' any run of bytes, '?' one byte, every other byte itself.
#pragma once

#include <string_view>

namespace kestrane {

enum class GlobCase { Exact, IgnoreAscii };  // IgnoreAscii: A-Z match a-z

bool glob_match(std::string_view pattern, std::string_view text, GlobCase letters);

}  // namespace kestrane
