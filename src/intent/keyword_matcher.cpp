// Finds which of several ordered keyword groups occur in a text, in one pass.
#include "intent/keyword_matcher.hpp"

#include "types/unicode.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrane {
namespace {

bool ascii_letter(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
bool ascii_alnum(unsigned char c) { return ascii_letter(c) || static_cast<unsigned char>(c - '0') < 10; }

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

  letters_first_ = std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) {
    return ascii_letter(static_cast<unsigned char>(e.keyword.text.front()));
  });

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
  if (letters_first_) return lowest_group_at_word_starts(text);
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

// Every keyword begins with an ASCII letter, so a match can only begin at an
// ASCII letter whose byte before is no ASCII letter or digit (a byte of a
// multi-byte character is left to match_at's full test): only those
// positions, about one in six of ordinary text, are screened.
int KeywordMatcher::lowest_group_at_word_starts(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  int best = kNoMatch;
  auto try_at = [&](std::size_t q) {
    const std::uint32_t prefix = prefix_of(p + q);
    if (filter_[filter_hash(prefix)] != 0) best = match_at(p, n, q, prefix, best);
  };
  std::size_t pos = 0;
  bool after_alnum = false;  // the byte before `pos` is an ASCII letter or digit
#if defined(__SSE2__)
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i before_a = _mm_set1_epi8('a' - 1), after_z = _mm_set1_epi8('z' + 1);
  const __m128i before_0 = _mm_set1_epi8('0' - 1), after_9 = _mm_set1_epi8('9' + 1);
  // Prefixes read three bytes: a block's last start needs two more.
  for (; pos + 16 + 2 <= n; pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const __m128i lower = _mm_or_si128(v, fold);
    // Bytes from 0x80 compare as negative: never a letter or digit here.
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, before_a), _mm_cmplt_epi8(lower, after_z));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, before_0), _mm_cmplt_epi8(v, after_9));
    const unsigned letters = static_cast<unsigned>(_mm_movemask_epi8(letter));
    const unsigned alnums = letters | static_cast<unsigned>(_mm_movemask_epi8(digit));
    unsigned starts = letters & ~((alnums << 1) | (after_alnum ? 1u : 0u)) & 0xFFFFu;
    after_alnum = (alnums >> 15) & 1u;
    while (starts != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(starts));
      starts &= starts - 1;
      try_at(pos + k);
      if (best == 0) return 0;
    }
  }
#endif
  for (; pos + 3 <= n; ++pos) {
    const unsigned char c = p[pos];
    if (ascii_letter(c) && !after_alnum) {
      try_at(pos);
      if (best == 0) return 0;
    }
    after_alnum = ascii_alnum(c);
  }
  return best;
}

}  // namespace kestrane
