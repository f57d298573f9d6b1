// ASCII case folding for the texts the proxy compares without case: schemes,
// header names, keywords. Only A-Z fold; every other byte compares exactly.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrane {

// Whether `text` starts with `lower_prefix` (given in lower case), ignoring
// the case of ASCII letters in `text`.
inline bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace kestrane
