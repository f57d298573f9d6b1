// The credential rules: for each, a pattern for the multi-pattern engine and a
// confirmation in C++ that checks what the engine cannot (checksums, entropy,
// token boundaries, the extent of the secret).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::guard {

// Byte range [begin, end) of a secret inside one text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Given the whole text and the engine's match [from, to), the secret's span,
// or nullopt when the candidate is not a credential of this rule.
using Confirm =
    std::function<std::optional<Span>(std::string_view text, std::size_t from, std::size_t to)>;

// Where overlapping findings meet, the lower rank wins: a token of a known
// format over a URL password over a generic secret assignment.
enum class Rank : int { Format = 0, Structure = 1, Generic = 2 };

struct Rule {
  std::string id;
  std::string pattern;  // Hyperscan syntax
  bool caseless = false;
  Rank rank = Rank::Format;
  // The confirmation reads the match's start (costs the engine start tracking).
  bool needs_start = true;
  Confirm confirm;
};

// Every built-in rule, in a fixed order.
std::vector<Rule> builtin_rules();

// A rule from the configuration: every match of the pattern is a finding.
Rule pattern_rule(std::string id, std::string pattern);

// True when the text is a valid rule id: 1 to 64 of a-z, 0-9 and '-'.
bool valid_rule_id(std::string_view id);

}  // namespace kestrane::guard
