// Keyword classification, routing and compression of one large user message, against a
// reference that tests each keyword with its own substring search.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "intent/fast_classifier.hpp"
#include "intent/user_text.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"

namespace kestrane {
namespace {

// Words that hold no keyword, so the classifier must read the whole text.
const char* const kAscii[] = {"alpha", "value", "node", "queue", "the", "memory", "of", "a", "loop",
                              "inside", "class", "member", "returns", "when", "map", "vector", "is",
                              "empty", "and", "moves", "on", "to", "next", "item", "with", "care"};
// Mostly multi-byte UTF-8 words. Capitals such as É and Σ have lower-case forms outside ASCII, so
// they need the Unicode mapping. This list must stay free of keywords too, or the benchmark skips
// its runs.
const char* const kMixed[] = {"größe", "naïve", "日本語", "Ωμέγα", "value", "node", "ÉTÉ", "queue",
                              "Straße", "memory", "ĲSSEL", "loop", "ΣΟΦΊΑ", "class", "returns", "café"};

// Walks the array in steps of 7. As 7 shares no factor with 26 or 16, each block of N words uses
// every word once, and i / N shifts the next block by one. With N = 26, i = 1 picks index 7 and i
// = 26 picks index 1. A word list whose length is a multiple of 7 would lose that property.
template <std::size_t N>
std::string make_text(const char* const (&words)[N], std::size_t bytes) {
  std::string text;
  std::size_t line = 0, i = 0;
  while (text.size() < bytes) {
    const std::string word = words[(i * 7 + i / N) % N];
    ++i;
    text += word;
    line += word.size() + 1;
    // The width is counted in bytes, separators included, so lines of multi-byte words hold fewer
    // characters.
    if (line > 60) {
      text += '\n';
      line = 0;
    } else {
      text += ' ';
    }
  }
  return text;
}

// The keyword rules as plainly written: every keyword scans the text again.
IntentClassification reference_classify(std::span<const ChatMessage> messages) {
  // Indexed by the keyword's group number, so the order here must follow the group numbers of the
  // keyword table.
  static const Intent kIntents[] = {Intent::Shell,  Intent::Meta,   Intent::SimpleCode,   Intent::Debug,
                                    Intent::Vision, Intent::Review, Intent::Architecture, Intent::Exploration};
  const ChatMessage* user = last_user_message(messages);
  if (user == nullptr || user->content.empty()) return {Intent::Unknown, 0.3f, "No user message found", {}};
  const MessageContent lowered(lowered_text(user->content));
  // Groups form the outer loop: a lower group wins wherever its keyword stands in the text. The
  // group test comes before contains(), so a keyword outside the current group costs no search.
  for (std::uint8_t group = 0; group < 8; ++group) {
    for (const KeywordMatcher::Keyword& keyword : FastClassifier::keywords()) {
      if (keyword.group == group && lowered.contains(keyword.text)) return {kIntents[group], 0.7f, "matched", {}};
    }
  }
  return {Intent::Unknown, 0.3f, "No patterns matched, using default", {}};
}

// kReference is a template parameter, so the choice of classifier is settled at compile time and
// adds no branch to the timed loop.
template <bool kReference>
void BM_ClassifyRouteCompress(benchmark::State& state, bool mixed) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const std::string text = mixed ? make_text(kMixed, bytes) : make_text(kAscii, bytes);
  const std::vector<ChatMessage> messages{
      ChatMessage{MessageRole::System, "You are helpful.", std::nullopt, std::nullopt, std::nullopt},
      ChatMessage{MessageRole::User, text, std::nullopt, std::nullopt, std::nullopt}};
  const Pipeline pipeline(Config{}, LlmClient(LlmConfig{}, nullptr));

  // Compares with the exact reason text of an unmatched result. If classify_fast words it
  // differently, every run is skipped.
  if (FastClassifier::classify_fast(messages).reasoning != "No patterns matched, using default") {
    state.SkipWithError("bench text matches a keyword; the scan would stop early");
    return;
  }
  for (auto _ : state) {
    const IntentClassification classification =
        kReference ? reference_classify(messages) : FastClassifier::classify_fast(messages);
    const Route route = pipeline.classifier().make_routing_decision(classification);
    auto compressed = pipeline.compress_context(messages);
    benchmark::DoNotOptimize(route);
    benchmark::DoNotOptimize(compressed);
  }
  // The library turns this into the bytes_per_second counter, which RatioReporter reads.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// These function names and the Arg values make up the run names, such as "ascii_reference/1024",
// that main() builds again for its lookups.
void ascii(benchmark::State& s) { BM_ClassifyRouteCompress<false>(s, false); }
void mixed(benchmark::State& s) { BM_ClassifyRouteCompress<false>(s, true); }
void ascii_reference(benchmark::State& s) { BM_ClassifyRouteCompress<true>(s, false); }
void mixed_reference(benchmark::State& s) { BM_ClassifyRouteCompress<true>(s, true); }

BENCHMARK(ascii)->Arg(1 << 10)->Arg(100 << 10);
BENCHMARK(ascii_reference)->Arg(1 << 10)->Arg(100 << 10);
BENCHMARK(mixed)->Arg(1 << 10)->Arg(100 << 10);
BENCHMARK(mixed_reference)->Arg(1 << 10)->Arg(100 << 10);

// Keeps each run's throughput so that main() can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Mean, deviation and other aggregates are passed over. The median has the same run_name as
      // its repetitions and is reported after them, so it replaces their figure.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) bytes_per_second[run.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> bytes_per_second;
};

}  // namespace
}  // namespace kestrane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kestrane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nclassify_fast + make_routing_decision + compress_context, MB/s (CPU time):\n");
  for (const char* text : {"ascii", "mixed"}) {
    for (const char* size : {"1024", "102400"}) {
      const std::string fast = std::string(text) + "/" + size;
      const std::string reference = std::string(text) + "_reference/" + size;
      const auto f = reporter.bytes_per_second.find(fast);
      const auto r = reporter.bytes_per_second.find(reference);
      // A run left out by a filter or skipped with an error has no entry, so its pair is not
      // printed.
      if (f == reporter.bytes_per_second.end() || r == reporter.bytes_per_second.end()) continue;
      std::printf("  %-13s one pass %8.1f   per-keyword search %8.1f   ratio %5.1fx\n", fast.c_str(),
                  f->second / 1e6, r->second / 1e6, f->second / r->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
