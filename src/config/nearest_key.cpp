// The known key an unknown one was probably meant to be.
#include "config/nearest_key.hpp"

#include <algorithm>
#include <vector>

namespace kestrane {

// Fills the distance table one row per byte of a, keeping just three rows: before is row i-2,
// previous is row i-1 and current is row i. Comparison is by byte, so replacing a multi-byte UTF-8
// character can cost more than one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Optimal string alignment over three rows.
  const std::size_t n = b.size();
  std::vector<std::size_t> before(n + 1), previous(n + 1), current(n + 1);
  // Row 0: turning an empty prefix of a into the first j bytes of b takes j insertions.
  for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      // A swap of neighbours, "prot" for "port", costs 1 here where two substitutions would cost
      // 2. It needs row i-2, hence the third row.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // The two swaps rotate the rows without copying, and current becomes scratch space that the
    // next round overwrites.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  // The last swap left the final row in previous; with an empty a this is still row 0, giving n.
  return previous[n];
}

std::string nearest_key(std::string_view key, std::span<const std::string_view> known) {
  // Integer division: a 5-byte key allows 1 edit, 6 bytes allow 2, and 9 or more allow 3.
  const std::size_t limit = std::clamp<std::size_t>(key.size() / 3, 1, 3);
  std::string_view best;
  // Starting one above the limit lets the strict comparison below both enforce the limit and keep
  // the first of equal candidates.
  std::size_t best_distance = limit + 1;
  for (std::string_view candidate : known) {
    const std::size_t d = edit_distance(key, candidate);
    if (d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return std::string(best);
}

}  // namespace kestrane
