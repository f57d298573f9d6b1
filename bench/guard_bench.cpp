// Egress guard: scanning throughput on 1 MB of mixed code and prose, and the
// cost added to a 100 KB request, with every rule compiled into one Hyperscan
// database, side by side with the same rules and confirmations run one rule
// at a time in RE2 (the usual way rule-based scanners work).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRANE_BUILD_BENCH=ON
//   ninja -C build-bench kestrane_guard_bench
//   build-bench/bench/kestrane_guard_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true
//   (one command line)
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "guard/guard.hpp"

namespace {

using namespace kestrane;
namespace fs = std::filesystem;

// The project's own sources, interleaved with prose, cut to `size` bytes, with
// a few credentials planted so the confirmation path runs too.
std::string mixed_text(std::size_t size) {
  std::string code;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(KESTRANE_SOURCE_DIR) / "src")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::ostringstream s;
    s << in.rdbuf();
    code += s.str();
  }
  const std::string prose =
      "The deployment failed after the token service rotated its keys; the password policy "
      "asks for twelve characters. Please look at the stack trace below and tell me why the "
      "retry loop never ends, and whether the secret should live in the vault instead.\n";
  std::string out;
  std::size_t pos = 0;
  int round = 0;
  while (out.size() < size) {
    out.append(code, pos, 4096);
    pos = (pos + 4096) % code.size();
    out += prose;
    if (++round % 64 == 0) out += "export GITHUB_TOKEN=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\n";
  }
  out.resize(size);
  return out;
}

const std::string& text_1mb() {
  static const std::string text = mixed_text(1 << 20);
  return text;
}

std::shared_ptr<const guard::EgressGuard> all_rules() {
  static auto guard = *guard::EgressGuard::create(EgressGuardConfig{});
  return guard;
}

// The same rules, one RE2 per rule, each run over the whole text.
class Re2Rules {
 public:
  Re2Rules() {
    for (guard::Rule& r : guard::builtin_rules()) {
      RE2::Options options;
      options.set_case_sensitive(!r.caseless);
      options.set_log_errors(false);
      auto re = std::make_unique<RE2>(r.pattern, options);
      if (re->ok()) {
        rules_.push_back(std::move(r));
        res_.push_back(std::move(re));
      }
    }
  }
  std::size_t compiled() const { return res_.size(); }
  std::size_t scan(std::string_view text) const {
    std::size_t hits = 0;
    for (std::size_t i = 0; i < res_.size(); ++i) {
      re2::StringPiece input(text.data(), text.size());
      re2::StringPiece match;
      std::size_t pos = 0;
      while (pos < text.size() &&
             res_[i]->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
        std::size_t from = static_cast<std::size_t>(match.data() - text.data());
        std::size_t to = from + match.size();
        if (rules_[i].confirm(text, from, to)) ++hits;
        pos = to > from ? to : from + 1;
      }
    }
    return hits;
  }

 private:
  std::vector<guard::Rule> rules_;
  std::vector<std::unique_ptr<RE2>> res_;
};

const Re2Rules& re2_rules() {
  static const Re2Rules rules;
  return rules;
}

void BM_Scan1MB_Hyperscan(benchmark::State& state) {
  const std::string& text = text_1mb();
  auto guard = all_rules();
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = guard->scan(text).size();
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_Scan1MB_Hyperscan)->Unit(benchmark::kMicrosecond);

// The same text form-encoded (blanks and line breaks as %20 and %0A): one
// run of URL-encoded text, which is scanned a second time decoded.
const std::string& url_encoded_1mb() {
  static const std::string text = [] {
    std::string out;
    for (char c : text_1mb()) {
      if (c == ' ') {
        out += "%20";
      } else if (c == '\n') {
        out += "%0A";
      } else {
        out.push_back(c);
      }
      if (out.size() >= (1u << 20)) break;
    }
    return out;
  }();
  return text;
}

void BM_Scan1MB_UrlEncoded_Hyperscan(benchmark::State& state) {
  const std::string& text = url_encoded_1mb();
  auto guard = all_rules();
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = guard->scan(text).size();
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_Scan1MB_UrlEncoded_Hyperscan)->Unit(benchmark::kMicrosecond);

void BM_Scan1MB_Re2PerRule(benchmark::State& state) {
  const std::string& text = text_1mb();
  const Re2Rules& rules = re2_rules();
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = rules.scan(text);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["rules"] = static_cast<double>(rules.compiled());
}
BENCHMARK(BM_Scan1MB_Re2PerRule)->Unit(benchmark::kMicrosecond);

// A 100 KB conversation: 25 messages of about 4 KB of code and prose.
ChatCompletionRequest request_100kb(bool with_secret) {
  const std::string& text = text_1mb();
  ChatCompletionRequest r;
  r.model = "remote-model";
  for (std::size_t i = 0; i < 25; ++i) {
    ChatMessage m;
    m.role = i % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
    std::string chunk = text.substr(i * 40960, 4096);
    // The mixed text plants a token every 64 rounds; keep the clean request clean.
    if (!with_secret) {
      for (std::size_t p; (p = chunk.find("ghp_")) != std::string::npos;)
        chunk.replace(p, 4, "xxx_");
    } else if (i == 12) {
      chunk += "\nAWS_ACCESS_KEY_ID=AKIAABCDEFGHIJKLMNOP\n";
    }
    m.content = std::move(chunk);
    r.messages.push_back(std::move(m));
  }
  return r;
}

// Read-only: a request without findings is inspected and left as it is.
void BM_Request100KB_Clean_Hyperscan(benchmark::State& state) {
  ChatCompletionRequest r = request_100kb(false);
  auto guard = all_rules();
  for (auto _ : state) {
    guard::Verdict v = guard->inspect(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Request100KB_Clean_Hyperscan)->Unit(benchmark::kMicrosecond);

void BM_Request100KB_Clean_Re2PerRule(benchmark::State& state) {
  ChatCompletionRequest r = request_100kb(false);
  const Re2Rules& rules = re2_rules();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const ChatMessage& m : r.messages) hits += rules.scan(*m.content.text());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Request100KB_Clean_Re2PerRule)->Unit(benchmark::kMicrosecond);

// With a finding: the copy that redaction works on, then the redaction.
void BM_Request100KB_Redact_Hyperscan(benchmark::State& state) {
  const ChatCompletionRequest r = request_100kb(true);
  auto guard = all_rules();
  for (auto _ : state) {
    ChatCompletionRequest copy = r;
    guard::Verdict v = guard->inspect(copy);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Request100KB_Redact_Hyperscan)->Unit(benchmark::kMicrosecond);

void BM_Request100KB_CopyOnly(benchmark::State& state) {
  const ChatCompletionRequest r = request_100kb(true);
  for (auto _ : state) {
    ChatCompletionRequest copy = r;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Request100KB_CopyOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
