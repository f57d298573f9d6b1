// Finds which of several ordered keyword groups occur in a text, in one pass.
#include "intent/keyword_matcher.hpp"

#include "types/unicode.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kestrane {
namespace {

// The first three bytes as a little-endian number, as a masked 32-bit load gives them.
std::uint32_t prefix_of(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

std::uint32_t prefix_of(std::string_view s) {
  return prefix_of(reinterpret_cast<const unsigned char*>(s.data()));
}

}  // namespace

KeywordMatcher::KeywordMatcher(std::span<const Keyword> keywords) {
  std::vector<Keyword> sorted(keywords.begin(), keywords.end());
  assert(sorted.size() < (1u << kSlotBits) / 2);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Keyword& a, const Keyword& b) {
    const auto pa = prefix_of(a.text), pb = prefix_of(b.text);
    return pa != pb ? pa < pb : a.group < b.group;
  });
  for (const Keyword& keyword : sorted) {
    assert(keyword.text.size() >= 3);
    Entry entry{keyword};
    const std::size_t head = std::min<std::size_t>(keyword.text.size(), 8);
    std::memcpy(&entry.head, keyword.text.data(), head);
    entry.head_mask = head == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * head)) - 1;
    entries_.push_back(entry);
  }

  for (std::size_t i = 0; i < entries_.size();) {
    const std::uint32_t prefix = prefix_of(entries_[i].keyword.text);
    std::size_t end = i;
    while (end < entries_.size() && prefix_of(entries_[end].keyword.text) == prefix) ++end;

    filter_[filter_hash(prefix)] = 1;
    std::uint32_t slot = slot_hash(prefix);
    while (slots_[slot].count != 0) slot = (slot + 1) % slots_.size();
    slots_[slot] = Slot{prefix, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(end - i)};
    i = end;
  }
}

int KeywordMatcher::match_at(const unsigned char* text, std::size_t size, std::size_t pos,
                             std::uint32_t prefix, int best) const {
  std::uint32_t slot = slot_hash(prefix);
  while (slots_[slot].count != 0 && slots_[slot].prefix != prefix) slot = (slot + 1) % slots_.size();
  if (slots_[slot].count == 0) return best;  // a hash collision in the screen
  // Keywords start with a letter: inside a word ("skills", "latest") is no match.
  if (letter_or_digit_before({reinterpret_cast<const char*>(text), size}, pos)) return best;

  const std::size_t rest = size - pos;
  std::uint64_t window = 0;
  std::memcpy(&window, text + pos, std::min<std::size_t>(rest, 8));
  const std::size_t end = slots_[slot].first + slots_[slot].count;
  for (std::size_t k = slots_[slot].first; k < end; ++k) {
    const Entry& entry = entries_[k];
    if (best != kNoMatch && entry.keyword.group >= best) break;
    const std::size_t len = entry.keyword.text.size();
    if (len > rest || (window & entry.head_mask) != entry.head) continue;
    if (len <= 8 || std::memcmp(text + pos + 8, entry.keyword.text.data() + 8, len - 8) == 0) {
      return entry.keyword.group;  // the first hit in group order is the lowest for this prefix
    }
  }
  return best;
}

int KeywordMatcher::lowest_group(std::string_view text) const {
  if (text.size() < 3) return kNoMatch;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  int best = kNoMatch;

  // Blocks of eight positions: each prefix comes from its own load, so the
  // screens run independently and one branch covers the whole block.
  std::size_t pos = 0;
  for (; pos + 8 + 3 <= n; pos += 8) {
    std::uint32_t prefixes[8];
    unsigned hits = 0;
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; ++k) {
      std::uint32_t word;
      std::memcpy(&word, p + pos + k, sizeof word);
      prefixes[k] = word & 0xFFFFFFu;
      hits |= unsigned{filter_[filter_hash(prefixes[k])]} << k;
    }
    while (hits != 0) [[unlikely]] {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(hits));
      hits &= hits - 1;
      best = match_at(p, n, pos + k, prefixes[k], best);
      if (best == 0) return 0;
    }
  }
  for (; pos + 3 <= n; ++pos) {
    const std::uint32_t prefix = prefix_of(p + pos);
    if (filter_[filter_hash(prefix)] != 0) best = match_at(p, n, pos, prefix, best);
    if (best == 0) return 0;
  }
  return best;
}

}  // namespace kestrane
