/*
 * Matches the whole text against the pattern in one loop, without recursion or allocation.
 */
#include "types/glob.hpp"

#include <cstddef>

namespace kestrane {

bool glob_match(std::string_view pattern, std::string_view text, GlobCase letters) {
  const bool fold_case = letters == GlobCase::IgnoreAscii;
  auto fold = [fold_case](char c) {
    return fold_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Greedy with one backtrack point: the last '*' seen.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last star takes one more byte: "*ab" on "aab" fails at index 1, then restarts there
      // and matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over here fails the match, so an empty pattern matches only empty text.
  return p == pattern.size();
}

}  // namespace kestrane
