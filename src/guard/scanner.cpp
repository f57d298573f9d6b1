// All rules compiled into one Hyperscan database; one pass per text.
#include "guard/scanner.hpp"

#include <hs/hs.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

namespace kestrane::guard {

// The database and a pool of scratch spaces: a scan needs one of its own, and
// taking one from the pool keeps concurrent scans apart.
struct Scanner::Engine {
  hs_database_t* database = nullptr;
  // Allocated for the database in compile and only ever cloned, so no scan runs on it and cloning
  // needs no lock.
  hs_scratch_t* prototype = nullptr;
  std::mutex mutex;
  std::vector<hs_scratch_t*> pool;

  // Hyperscan's free functions accept null, so an engine that compile abandons half-built is torn
  // down here as well.
  ~Engine() {
    for (hs_scratch_t* s : pool) hs_free_scratch(s);
    hs_free_scratch(prototype);
    hs_free_database(database);
  }

  // Cloning happens outside the lock, so a slow allocation holds up no other scan. The pool keeps
  // what it is given and grows to the peak number of concurrent scans. Null means the clone
  // failed.
  hs_scratch_t* take() {
    {
      std::lock_guard lock(mutex);
      if (!pool.empty()) {
        hs_scratch_t* s = pool.back();
        pool.pop_back();
        return s;
      }
    }
    hs_scratch_t* s = nullptr;
    if (hs_clone_scratch(prototype, &s) != HS_SUCCESS) return nullptr;
    return s;
  }

  void give_back(hs_scratch_t* s) {
    std::lock_guard lock(mutex);
    pool.push_back(s);
  }
};

namespace {

// Offsets count from the start of the scanned window until scan adds its base. Without start
// tracking Hyperscan reports `from` as 0.
struct Match {
  unsigned rule;
  std::size_t from;
  std::size_t to;
};

// Returning 0 lets the scan go on; any other value would end it at the first match.
int on_match(unsigned int id, unsigned long long from, unsigned long long to, unsigned int,
             void* context) {
  static_cast<std::vector<Match>*>(context)->push_back(
      Match{id, static_cast<std::size_t>(from), static_cast<std::size_t>(to)});
  return 0;
}

}  // namespace

Scanner::Scanner(std::vector<Rule> rules, std::unique_ptr<Engine> engine)
    : rules_(std::move(rules)), engine_(std::move(engine)) {}

// Defined here because unique_ptr needs the complete Engine to delete it, and the header only
// declares it.
Scanner::~Scanner() = default;

Result<std::shared_ptr<const Scanner>, std::string> Scanner::compile(std::vector<Rule> rules) {
  // Each pattern alone first, so that a failure names its rule.
  for (const Rule& r : rules) {
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    unsigned flags =
        (r.needs_start ? HS_FLAG_SOM_LEFTMOST : 0U) | (r.caseless ? HS_FLAG_CASELESS : 0U);
    if (hs_compile(r.pattern.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
      std::string message =
          "rule " + r.id + ": " + (error != nullptr ? error->message : "invalid pattern");
      hs_free_compile_error(error);
      return message;
    }
    hs_free_database(db);
  }
  // Hyperscan refuses an empty pattern set, so no rules means no engine, which scan answers with
  // no hits.
  if (rules.empty()) return std::shared_ptr<const Scanner>(new Scanner(std::move(rules), nullptr));

  std::vector<const char*> patterns;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    patterns.push_back(rules[i].pattern.c_str());
    flags.push_back((rules[i].needs_start ? HS_FLAG_SOM_LEFTMOST : 0U) |
                    (rules[i].caseless ? HS_FLAG_CASELESS : 0U));
    // The id is the rule's index, which scan uses to look the rule up again, so the order of
    // `rules` must not change after this.
    ids.push_back(static_cast<unsigned>(i));
  }
  auto engine = std::make_unique<Engine>();
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(patterns.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr,
                       &engine->database, &error) != HS_SUCCESS) {
    std::string message =
        std::string("rule set: ") + (error != nullptr ? error->message : "invalid");
    hs_free_compile_error(error);
    return message;
  }
  if (hs_alloc_scratch(engine->database, &engine->prototype) != HS_SUCCESS) {
    return std::string("rule set: cannot allocate scratch space");
  }
  return std::shared_ptr<const Scanner>(new Scanner(std::move(rules), std::move(engine)));
}

std::vector<Hit> Scanner::scan(std::string_view text) const {
  std::vector<Hit> hits;
  if (!engine_ || text.empty()) return hits;
  std::vector<Match> matches;
  hs_scratch_t* scratch = engine_->take();
  if (scratch == nullptr) return hits;
  // Hyperscan takes the length as unsigned int; a longer text is scanned in
  // overlapping windows so no secret is cut at a seam.
  constexpr std::size_t kWindow = std::size_t{1} << 30;
  // A match of up to 65,536 bytes lies whole in some window. One inside the overlap is found
  // twice, and the overlap check below drops the second.
  constexpr std::size_t kOverlap = std::size_t{1} << 16;
  for (std::size_t base = 0; base < text.size(); base += kWindow - kOverlap) {
    std::size_t len = std::min(kWindow, text.size() - base);
    // Marks where this window's matches begin, so earlier ones are not shifted again.
    std::size_t first = matches.size();
    hs_scan(engine_->database, text.data() + base, static_cast<unsigned>(len), 0, scratch, on_match,
            &matches);
    for (std::size_t i = first; i < matches.size(); ++i) {
      matches[i].from += base;
      matches[i].to += base;
    }
    // Without this, a text of exactly 2^30 bytes would have its last 65,536 bytes scanned a second
    // time.
    if (base + len >= text.size()) break;
  }
  engine_->give_back(scratch);

  for (const Match& m : matches) {
    const Rule& r = rules_[m.rule];
    // The confirmation sees the whole text, not the window, and its span may differ from the
    // engine's match.
    if (auto span = r.confirm(text, m.from, m.to)) hits.push_back(Hit{m.rule, *span});
  }
  auto rank = [&](const Hit& h) { return static_cast<int>(rules_[h.rule].rank); };
  // Best first, because the loop below keeps a span only if nothing accepted earlier overlaps it:
  // a Format hit at [10, 50) beats a Generic one at [5, 60) despite starting later.
  std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a.span.begin != b.span.begin) return a.span.begin < b.span.begin;
    return a.span.end > b.span.end;
  });
  // Accepted spans by start; they never overlap, so only the neighbours of a
  // new span can touch it.
  std::map<std::size_t, Hit> kept;
  for (const Hit& h : hits) {
    if (h.span.end <= h.span.begin) continue;
    // With [10, 20) and [30, 40) kept, [20, 30) fits since ends are exclusive, [25, 31) runs into
    // the next span and [15, 25) into the previous one.
    auto next = kept.lower_bound(h.span.begin);
    if (next != kept.end() && next->second.span.begin < h.span.end) continue;
    if (next != kept.begin() && std::prev(next)->second.span.end > h.span.begin) continue;
    kept.emplace(h.span.begin, h);
  }
  std::vector<Hit> out;
  out.reserve(kept.size());
  for (auto& [begin, h] : kept) out.push_back(h);
  return out;
}

}  // namespace kestrane::guard
