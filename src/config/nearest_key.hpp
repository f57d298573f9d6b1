// The known key an unknown one was probably meant to be.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kestrane {

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The known key nearest to `key`, when it is close: at most one edit for
// short keys, up to a third of the key's length (at most three) for longer
// ones; empty when none is that close. The first of equally near keys wins.
std::string nearest_key(std::string_view key, std::span<const std::string_view> known);

}  // namespace kestrane
