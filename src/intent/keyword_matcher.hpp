// Finds which of several ordered keyword groups occur in a text, in one pass.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrane {

class KeywordMatcher {
 public:
  struct Keyword {
    std::string_view text;  // at least three bytes; must outlive the matcher
    std::uint8_t group;     // lower groups take precedence
  };
  static constexpr int kNoMatch = -1;

  explicit KeywordMatcher(std::span<const Keyword> keywords);

  // The lowest group that has a keyword starting a word of the text, or
  // kNoMatch. A keyword starts a word at the start of the text or after a
  // character that is not a letter or digit of any script: "ls " matches
  // "ls -la" and "run: ls -la", never "skills are".
  int lowest_group(std::string_view text) const;

 private:
  // A flag per hash of a keyword's first three bytes screens out most
  // positions; a byte per flag keeps the test to one load.
  static constexpr unsigned kFilterBits = 14;
  static constexpr unsigned kSlotBits = 8;

  static std::uint32_t filter_hash(std::uint32_t prefix) { return (prefix * 0x9E3779B1u) >> (32 - kFilterBits); }
  static std::uint32_t slot_hash(std::uint32_t prefix) { return (prefix * 0x85EBCA77u) >> (32 - kSlotBits); }

  // Keywords sharing one three-byte prefix, sorted by group.
  struct Slot {
    std::uint32_t prefix = 0;
    std::uint16_t first = 0;
    std::uint16_t count = 0;  // 0: free slot
  };

  // A keyword with its first eight bytes as one word, for a single compare.
  struct Entry {
    Keyword keyword;
    std::uint64_t head = 0;
    std::uint64_t head_mask = 0;
  };

  int match_at(const unsigned char* text, std::size_t size, std::size_t pos, std::uint32_t prefix,
               int best) const;
  int lowest_group_at_word_starts(std::string_view text) const;

  std::array<std::uint8_t, (1u << kFilterBits)> filter_{};
  std::array<Slot, (1u << kSlotBits)> slots_{};
  std::vector<Entry> entries_;
  bool letters_first_ = false;  // every keyword begins with an ASCII letter
};

}  // namespace kestrane
