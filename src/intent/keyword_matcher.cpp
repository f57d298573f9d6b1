// Finds which of several ordered keyword groups occur in a text, in one pass.
#include "intent/keyword_matcher.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kestrane {
namespace {

std::uint32_t prefix_of(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
}

std::uint32_t prefix_of(std::string_view s) {
  return prefix_of(reinterpret_cast<const unsigned char*>(s.data()));
}

}  // namespace

KeywordMatcher::KeywordMatcher(std::span<const Keyword> keywords)
    : keywords_(keywords.begin(), keywords.end()) {
  assert(keywords_.size() < (1u << kSlotBits) / 2);
  std::stable_sort(keywords_.begin(), keywords_.end(), [](const Keyword& a, const Keyword& b) {
    const auto pa = prefix_of(a.text), pb = prefix_of(b.text);
    return pa != pb ? pa < pb : a.group < b.group;
  });
  for (std::size_t i = 0; i < keywords_.size();) {
    assert(keywords_[i].text.size() >= 3);
    const std::uint32_t prefix = prefix_of(keywords_[i].text);
    std::size_t end = i;
    while (end < keywords_.size() && prefix_of(keywords_[end].text) == prefix) ++end;

    const std::uint32_t bit = filter_hash(prefix);
    filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    std::uint32_t slot = slot_hash(prefix);
    while (slots_[slot].count != 0) slot = (slot + 1) % slots_.size();
    slots_[slot] = Slot{prefix, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(end - i)};
    i = end;
  }
}

int KeywordMatcher::match_at(const unsigned char* text, std::size_t size, std::size_t pos,
                             std::uint32_t prefix, int best) const {
  std::uint32_t slot = slot_hash(prefix);
  for (; slots_[slot].count != 0; slot = (slot + 1) % slots_.size()) {
    if (slots_[slot].prefix != prefix) continue;
    const std::size_t end = slots_[slot].first + slots_[slot].count;
    for (std::size_t k = slots_[slot].first; k < end; ++k) {
      const Keyword& kw = keywords_[k];
      if (best != kNoMatch && kw.group >= best) break;
      const std::size_t len = kw.text.size();
      if (size - pos >= len && std::memcmp(text + pos + 3, kw.text.data() + 3, len - 3) == 0) {
        return kw.group;  // the first hit in group order is the lowest for this prefix
      }
    }
    break;
  }
  return best;
}

int KeywordMatcher::lowest_group(std::string_view text) const {
  if (text.size() < 3) return kNoMatch;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  int best = kNoMatch;
  std::uint32_t window = (std::uint32_t{p[0]} << 8) | p[1];
  for (std::size_t i = 2; i < n; ++i) {
    window = ((window << 8) | p[i]) & 0xFFFFFFu;
    const std::uint32_t bit = filter_hash(window);
    if ((filter_[bit / 64] >> (bit % 64)) & 1u) [[unlikely]] {
      best = match_at(p, n, i - 2, window, best);
      if (best == 0) return 0;
    }
  }
  return best;
}

}  // namespace kestrane
