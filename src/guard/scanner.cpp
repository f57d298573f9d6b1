// All rules compiled into one Hyperscan database; one pass per text.
#include "guard/scanner.hpp"

#include <hs/hs.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "guard/text_checks.hpp"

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

// The run with its percent escapes decoded. `escapes` holds the decoded
// offset of each escape, in order: decoded offset d sits at d + 2k in the
// run, k being the number of escapes before d.
struct Decoded {
  std::string text;
  std::vector<std::size_t> escapes;
  std::size_t origin(std::size_t d) const {
    auto k = static_cast<std::size_t>(std::lower_bound(escapes.begin(), escapes.end(), d) -
                                      escapes.begin());
    return d + 2 * k;
  }
};

namespace {

// Runs of URL-like text holding percent escapes ("q=a%20b"): stretches
// without blanks, quotes or angle brackets around each escape. Runs less than
// kJoin apart are read as one window (the text between them decodes to
// itself), so densely encoded text costs one more pass, not one per run.
constexpr std::size_t kJoin = 256;
constexpr std::array<bool, 256> make_run_ends() {
  std::array<bool, 256> ends{};
  for (int c = 0; c <= 0x20; ++c) ends[c] = true;
  for (unsigned char c : {'"', '\'', '`', '<', '>'}) ends[c] = true;
  ends[0x7F] = true;
  return ends;
}
constexpr auto kRunEnds = make_run_ends();
bool ends_run(char c) { return kRunEnds[static_cast<unsigned char>(c)]; }

struct Window {
  std::size_t begin;
  std::size_t end;
};

std::vector<Window> encoded_runs(std::string_view text) {
  std::vector<Window> runs;
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    const void* found = std::memchr(data + pos, '%', n - pos);
    if (found == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    pos = at + 1;
    if (at + 2 >= n || !is_hex(data[at + 1]) || !is_hex(data[at + 2])) continue;
    std::size_t begin = at;
    const std::size_t floor = runs.empty() ? 0 : runs.back().end;
    while (begin > floor && !ends_run(data[begin - 1])) --begin;
    std::size_t end = at + 3;
    while (end < n && !ends_run(data[end])) ++end;
    if (!runs.empty() && begin <= runs.back().end + kJoin) {
      runs.back().end = end;
    } else {
      runs.push_back(Window{begin, end});
    }
    pos = end;
  }
  return runs;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes into `d`, whose buffers are reused from run to run.
void percent_decode(std::string_view run, Decoded& d) {
  d.escapes.clear();
  d.text.resize(run.size());
  char* out = d.text.data();
  std::size_t w = 0;
  for (std::size_t i = 0; i < run.size();) {
    const char c = run[i];
    if (c == '%' && i + 2 < run.size() && is_hex(run[i + 1]) && is_hex(run[i + 2])) {
      d.escapes.push_back(w);
      out[w++] = static_cast<char>((hex_digit(run[i + 1]) << 4) | hex_digit(run[i + 2]));
      i += 3;
    } else {
      out[w++] = c;
      ++i;
    }
  }
  d.text.resize(w);
}

}  // namespace

void Scanner::find(std::string_view text, std::size_t base, const Decoded* decoded,
                   void* scratch_space, std::vector<Hit>& hits) const {
  std::vector<Match> matches;
  auto* scratch = static_cast<hs_scratch_t*>(scratch_space);
  // Hyperscan takes the length as unsigned int; a longer text is scanned in
  // overlapping windows so no secret is cut at a seam.
  constexpr std::size_t kWindow = std::size_t{1} << 30;
  constexpr std::size_t kOverlap = std::size_t{1} << 16;
  for (std::size_t start = 0; start < text.size(); start += kWindow - kOverlap) {
    std::size_t len = std::min(kWindow, text.size() - start);
    std::size_t first = matches.size();
    hs_scan(engine_->database, text.data() + start, static_cast<unsigned>(len), 0, scratch,
            on_match, &matches);
    for (std::size_t i = first; i < matches.size(); ++i) {
      matches[i].from += start;
      matches[i].to += start;
    }
    if (start + len >= text.size()) break;
  }

  for (const Match& m : matches) {
    const Rule& r = rules_[m.rule];
    std::optional<Span> span = r.confirm(text, m.from, m.to);
    if (!span) continue;
    if (decoded != nullptr) *span = Span{decoded->origin(span->begin), decoded->origin(span->end)};
    hits.push_back(Hit{m.rule, Span{base + span->begin, base + span->end}});
  }
}

std::vector<Hit> Scanner::scan(std::string_view text) const {
  std::vector<Hit> hits;
  if (!engine_ || text.empty()) return hits;
  hs_scratch_t* scratch = engine_->take();
  if (scratch == nullptr) return hits;
  find(text, 0, nullptr, scratch, hits);
  // What a URL decoder would read: a secret written with percent escapes, or
  // right after one, is found there and mapped back to the escaped bytes.
  std::vector<Window> runs = encoded_runs(text);
  if (!runs.empty()) {
    thread_local Decoded d;
    for (const Window& w : runs) {
      percent_decode(text.substr(w.begin, w.end - w.begin), d);
      find(d.text, w.begin, &d, scratch, hits);
    }
    // A very long run's buffers are not kept for the life of the thread.
    if (d.text.capacity() > (std::size_t{8} << 20)) d = Decoded{};
  }
  engine_->give_back(scratch);

  auto rank = [&](const Hit& h) { return static_cast<int>(rules_[h.rule].rank); };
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
