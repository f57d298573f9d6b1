// All rules compiled into one Hyperscan database; one pass per text, then each
// candidate confirmed by its rule.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "guard/rules.hpp"

namespace kestrane::guard {

// One confirmed secret: the index of its rule and where it lies.
struct Hit {
  std::size_t rule = 0;
  Span span;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// A percent-encoded run of a text, decoded (scanner.cpp).
struct Decoded;

class Scanner {
 public:
  // Compiles every rule; the error names the first rule whose pattern fails.
  static Result<std::shared_ptr<const Scanner>, std::string> compile(std::vector<Rule> rules);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The secrets of one text, ordered by start, never overlapping: where two
  // overlap, the lower rank wins, then the earlier start, then the longer span.
  // Runs of the text holding percent escapes are read decoded as well; a
  // secret found there spans its escaped bytes in `text`.
  // Safe to call from any number of threads at once.
  std::vector<Hit> scan(std::string_view text) const;

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  struct Engine;
  Scanner(std::vector<Rule> rules, std::unique_ptr<Engine> engine);
  // Confirmed candidates of `text`, their spans mapped back to the escaped
  // run when `text` is its decoded form, then moved by `base`; `scratch` is
  // the engine's scratch space.
  void find(std::string_view text, std::size_t base, const Decoded* decoded, void* scratch,
            std::vector<Hit>& hits) const;
  std::vector<Rule> rules_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace kestrane::guard
