// The typed JSON round trip and the usage scan against Boost.JSON's DOM on the
// same bytes, and Unicode lower-casing against ICU on ASCII text. Prints the
// ratios of each pair after the runs (above 1.0: ours is faster). On a shared
// machine run it with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true:
// the ratios then compare medians. Every run also counts the heap allocations
// (operator new) per iteration ("allocs").
#include <benchmark/benchmark.h>
#include <unicode/ucasemap.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "types/unicode.hpp"

namespace {

// Constant-initialised, so allocations made by static constructors before main are counted from
// zero too. Relaxed order is enough on each access: only the number matters, and no other data is
// published through it.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counts every allocation of the process; the runs report the count per iteration.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte and still gets a distinct pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// The memory comes from malloc, so each of these forms must give it back with free. The sized
// forms ignore the size for the same reason.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kestrane;

// Sets the "allocs" counter: allocations per iteration since `before`.
void count_allocations(benchmark::State& state, std::uint64_t before) {
  // `before` has to be read after a run's set-up and right before its loop, otherwise the set-up
  // is spread over the iterations. 500 allocations in 100 iterations give 5.
  const auto n = g_allocations.load(std::memory_order_relaxed) - before;
  // The lower bound of 1 keeps a run without iterations from dividing by zero. RatioReporter looks
  // the counter up by this exact name.
  state.counters["allocs"] = static_cast<double>(n) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

// Builds a request in the shape code assistants send: a long system prompt,
// alternating turns with code, tool calls and results, and tools with nested
// JSON-schema parameters. Grows until it reaches `target` bytes.
std::string make_request(std::size_t target, std::uint32_t seed) {
  // A fixed seed, with plain remainders in place of the library's distributions, whose results
  // differ between implementations, yields the same document on each run. Adding, removing or
  // reordering a draw changes all the text after it.
  std::mt19937 rng(seed);
  // Quotes, backslashes and tabs need escapes when written, and the two multi-byte UTF-8 entries
  // keep the text from being pure ASCII, so neither side can get by with a plain copy.
  const std::vector<std::string> words = {
      "const", "auto", "return", "std::vector<int>", "if", "{", "}", "\"quoted\"", "path/to/file.cpp",
      "error:", "\\n", "caf\xc3\xa9", "\xe2\x86\x92", "\t", "value", "x", "=", "42", "0.5", "//", "main()"};
  auto text = [&](std::size_t n) {
    std::string out;
    // Stops at the first length of at least `n`, so the result can run over by part of a word and
    // its separator; `n` of 0 gives an empty string.
    while (out.size() < n) {
      out += words[rng() % words.size()];
      out += (rng() % 9 == 0) ? "\n" : " ";
    }
    return out;
  };
  // A lambda cannot name itself, so it is passed in as `self`. The return type is spelled out
  // because it could not be deduced at the recursive call, which comes before the return.
  auto schema = [&](int depth, auto&& self) -> JsonValue {
    JsonObject props;
    for (int i = 0; i < 4; ++i) {
      // Built for each property, even where a line below replaces it: its text(40) draws from the
      // generator, so skipping it would change the documents. It stays for the last property, and
      // for the first one at depth 0.
      JsonObject p{{"type", JsonValue("string")}, {"description", JsonValue(text(40))}};
      // Only the first property nests, so the size grows linearly with depth: a call with depth 3
      // gives a chain of four objects (3, 2, 1, 0) with four properties each.
      if (depth > 0 && i == 0) p = std::get<JsonObject>(self(depth - 1, self).variant());
      if (i == 1) p = JsonObject{{"type", JsonValue("integer")}, {"minimum", JsonValue(std::uint64_t{0})},
                                 {"maximum", JsonValue(std::uint64_t{1000})}};
      if (i == 2) p = JsonObject{{"type", JsonValue("array")}, {"items", JsonObject{{"enum", JsonArray{JsonValue("a"), JsonValue("b"), JsonValue(1.5)}}}}};
      // The index in front keeps the four names distinct whatever the random suffix is, so emplace
      // never drops a property.
      props.emplace("p" + std::to_string(i) + "_" + std::to_string(rng() % 100), JsonValue(std::move(p)));
    }
    return JsonValue(JsonObject{{"type", JsonValue("object")}, {"properties", JsonValue(std::move(props))},
                                {"required", JsonArray{JsonValue("p0")}}});
  };

  ChatCompletionRequest r;
  r.model = "remote-large-model";
  r.temperature = 0.7f;
  r.max_tokens = 4096;
  r.stream = false;
  std::vector<Tool> tools;
  for (int i = 0; i < 6; ++i) {
    tools.push_back(Tool{"function", ToolFunction{"tool_" + std::to_string(i), text(120), schema(3, schema)}});
  }
  r.tools = std::move(tools);
  r.tool_choice = ToolChoice{"auto"};
  r.messages.push_back(ChatMessage{MessageRole::System, text(2000), {}, {}, {}});
  int turn = 0;
  // Checking the size is a full write: for large documents, check now and then.
  const int check_every = target > 100 * 1024 ? 64 : 1;
  while (turn % check_every != 0 || write_json(r).size() < target) {
    // The increment happens before the case runs, so the cases see `turn` already one higher. The
    // assistant's call on turn 1 is therefore named call_2, and the tool result on turn 2 sees 3
    // and subtracts one, which gives call_2 again.
    switch (turn++ % 4) {
      case 0: r.messages.push_back(ChatMessage{MessageRole::User, text(600), {}, {}, {}}); break;
      case 1:
        r.messages.push_back(ChatMessage{MessageRole::Assistant, "", {}, {},
                                         std::vector<ToolCall>{ToolCall{"call_" + std::to_string(turn), "function",
                                                                        {"tool_1", R"({"path":"src/a.cpp","line":12})"}}}});
        break;
      case 2:
        r.messages.push_back(ChatMessage{MessageRole::Tool, text(1500), {}, "call_" + std::to_string(turn - 1), {}});
        break;
      default:
        r.messages.push_back(ChatMessage{
            MessageRole::User,
            std::vector<ContentPart>{ContentPart::text(text(300)), ContentPart::image("https://example.invalid/a.png")},
            {}, {}, {}});
    }
  }
  return write_json(r);
}

// A request like the load benchmark's: a short system prompt and one long user
// message of source lines, with quotes, tabs and line feeds to escape.
std::string make_code_review(std::size_t target) {
  std::string text = "Please review this module and explain what could be improved:\n";
  // The subtraction is unsigned, so `target` must be at least 300, or the limit wraps to a huge
  // number. The length is measured before escaping: quotes, backslashes and line feeds each grow
  // by a byte when written, so the finished document is longer than this text.
  for (std::size_t i = 0; text.size() < target - 300; ++i) {
    const std::string n = std::to_string(i);
    text += "    let value_" + n + " = parse(\"field_" + n + "\", \"\\t" + n + "\\n\") + table[" +
            std::to_string(i % 17) + "]; // step " + n + "\n";
  }
  ChatCompletionRequest r;
  r.model = "bench-model";
  r.messages.push_back(ChatMessage{MessageRole::System, "You are a careful senior engineer. Answer briefly.", {}, {}, {}});
  r.messages.push_back(ChatMessage{MessageRole::User, std::move(text), {}, {}, {}});
  r.temperature = 0.2f;
  r.max_tokens = 512;
  return write_json(r);
}

// 0: 20 KiB, 1: 2 MiB, 2: 100 KiB of mixed turns and tools; 3: 100 KiB of one
// long code message (the load benchmark's body).
const std::string& request_of(std::int64_t which) {
  // All four documents are built on the first call, whichever one is asked for. The runs call this
  // before they read the allocation count and enter their loop, so neither time nor allocations of
  // the building show up. The references stay valid until the process ends.
  static const std::string typical = make_request(20 * 1024, 1);
  static const std::string large = make_request(2 * 1024 * 1024, 2);
  static const std::string hundred = make_request(100 * 1024, 3);
  static const std::string code = make_code_review(100 * 1024);
  switch (which) {
    case 0: return typical;
    case 1: return large;
    case 2: return hundred;
    default: return code;
  }
}

// Both sides of a pair report the size of the same document, so the ratio of their byte rates is
// the inverse ratio of their times. SetBytesProcessed is also what creates the bytes_per_second
// counter RatioReporter needs.
void label(benchmark::State& state, const std::string& doc) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
  state.SetLabel(std::to_string(doc.size() / 1024) + " KiB");
}

// Reads `input` with the typed reader and writes the record back, each turn.
template <class Input>
void typed_round_trip(benchmark::State& state, const std::string& doc, const Input& input) {
  // `input` was made by the caller, so the shared copy of the body is not part of the count.
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto r = read_chat_request(input);
    if (!r.ok()) state.SkipWithError("read failed");
    std::string out = write_json(*r);
    benchmark::DoNotOptimize(out.data());
  }
  count_allocations(state, before);
  label(state, doc);
}

void BM_TypedRoundTrip(benchmark::State& state) {
  const std::string& doc = request_of(state.range(0));
  typed_round_trip(state, doc, std::string_view(doc));
}

// As the proxy reads a request: the body is shared with the record, so long
// message texts are written back from it.
void BM_TypedRoundTripSharedBody(benchmark::State& state) {
  const std::string& doc = request_of(state.range(0));
  // The copy into the shared string happens once, before the loop; the iterations all read that
  // same body.
  typed_round_trip(state, doc, std::make_shared<const std::string>(doc));
}

void BM_BoostDomRoundTrip(benchmark::State& state) {
  const std::string& doc = request_of(state.range(0));
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(doc);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  count_allocations(state, before);
  label(state, doc);
}

// The record is destroyed inside the loop, so freeing it is part of the measured time, just as the
// DOM's destruction is in BM_BoostDomParse.
void BM_TypedRead(benchmark::State& state) {
  const std::string& doc = request_of(state.range(0));
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto r = read_chat_request(doc);
    benchmark::DoNotOptimize(&r);
  }
  count_allocations(state, before);
  label(state, doc);
}

void BM_BoostDomParse(benchmark::State& state) {
  const std::string& doc = request_of(state.range(0));
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(doc);
    benchmark::DoNotOptimize(&v);
  }
  count_allocations(state, before);
  label(state, doc);
}

void BM_TypedWrite(benchmark::State& state) {
  const std::string& doc = request_of(state.range(0));
  // Parsed once before the count is taken, so that only the writing is measured;
  // BM_BoostDomSerialize does the same with its DOM.
  const ChatCompletionRequest r = *read_chat_request(doc);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::string out = write_json(r);
    benchmark::DoNotOptimize(out.data());
  }
  count_allocations(state, before);
  label(state, doc);
}

void BM_BoostDomSerialize(benchmark::State& state) {
  const std::string& doc = request_of(state.range(0));
  const boost::json::value v = boost::json::parse(doc);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  count_allocations(state, before);
  label(state, doc);
}

// A streamed completion's last event: the usage scan of the SSE tap.
const std::string kUsageEvent =
    R"({"id":"chatcmpl-123","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
    R"("choices":[{"index":0,"delta":{"content":"the last few tokens of the answer"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1234,"completion_tokens":567,"total_tokens":1801}})";

// Sets no "allocs" counter, so the table shows "-" for it, as it does for the other runs that only
// set a byte count.
void BM_ScanUsage(benchmark::State& state) {
  for (auto _ : state) {
    auto u = scan_usage(kUsageEvent);
    benchmark::DoNotOptimize(&u);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUsageEvent.size()));
}

void BM_BoostDomUsage(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(kUsageEvent);
    std::int64_t p = 0;
    // if_object and if_contains return null for another kind or an absent key, so `p` stays 0
    // unless the whole path is there. For this event it becomes 1234, after a DOM of the entire
    // event was built.
    if (auto* o = v.if_object()) {
      if (auto* u = o->if_contains("usage")) {
        if (auto* uo = u->if_object()) {
          if (auto* pt = uo->if_contains("prompt_tokens")) p = pt->is_int64() ? pt->get_int64() : 0;
        }
      }
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUsageEvent.size()));
}

const std::string& ascii_text() {
  static const std::string text = [] {
    std::string t;
    std::mt19937 rng(7);
    const char* words[] = {"Please ", "LIST ", "the files ", "in src/ ", "and grep ", "for TODO, ", "then Explain. "};
    while (t.size() < 64 * 1024) t += words[rng() % 7];
    return t;
  }();
  return text;
}

void BM_UnicodeLowerAscii(benchmark::State& state) {
  const std::string& text = ascii_text();
  for (auto _ : state) {
    std::string out = unicode_lower(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_IcuLowerAscii(benchmark::State& state) {
  const std::string& text = ascii_text();
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  // Allocated once and reused by each iteration, while BM_UnicodeLowerAscii gets a new string each
  // time. Lower-casing ASCII keeps its length, so twice the input is ample room.
  std::string out(text.size() * 2, '\0');
  for (auto _ : state) {
    // ICU functions return at once when the status passed in already holds a failure, so it is
    // reset before each call.
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    benchmark::DoNotOptimize(n);
  }
  ucasemap_close(map);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Registers one run for each document of request_of, named with a suffix from /0 to /3. main
// builds the same names as text, so a renamed run or changed range must be followed there.
BENCHMARK(BM_TypedRoundTrip)->DenseRange(0, 3);
BENCHMARK(BM_TypedRoundTripSharedBody)->DenseRange(0, 3);
BENCHMARK(BM_BoostDomRoundTrip)->DenseRange(0, 3);
BENCHMARK(BM_TypedRead)->DenseRange(0, 3);
BENCHMARK(BM_BoostDomParse)->DenseRange(0, 3);
BENCHMARK(BM_TypedWrite)->DenseRange(0, 3);
BENCHMARK(BM_BoostDomSerialize)->DenseRange(0, 3);
BENCHMARK(BM_ScanUsage);
BENCHMARK(BM_BoostDomUsage);
BENCHMARK(BM_UnicodeLowerAscii);
BENCHMARK(BM_IcuLowerAscii);

// Keeps the bytes-per-second figure of every run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Single runs overwrite each other until a median arrives, which then stays. Rates of 100, 120
  // and 110 followed by the median 110 leave 110 in the table.
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of repeated runs when there are repetitions, else the one run.
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      // Without a byte rate there is nothing to compare, so the run is still printed below but
      // gets no entry.
      if (it == run.counters.end()) continue;
      // This name lacks the suffix of an aggregate, so the single runs and their median share one
      // key.
      const std::string name = run.run_name.str();
      const auto a = run.counters.find("allocs");
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        rates[name] = it->second;
        if (a != run.counters.end()) allocs[name] = a->second;
        medians.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians.count(name) == 0) {
        rates[name] = it->second;
        if (a != run.counters.end()) allocs[name] = a->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> allocs;
  // Names whose stored figures are medians already; a later single run must not replace them.
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<std::pair<std::string, std::string>> pairs;
  // The order of the rows goes by size: 20 KiB, the two documents of 100 KiB, then 2 MiB.
  for (const char* size : {"/0", "/2", "/3", "/1"}) {
    pairs.emplace_back(std::string("BM_TypedRoundTrip") + size, std::string("BM_BoostDomRoundTrip") + size);
    pairs.emplace_back(std::string("BM_TypedRoundTripSharedBody") + size, std::string("BM_BoostDomRoundTrip") + size);
    pairs.emplace_back(std::string("BM_TypedRead") + size, std::string("BM_BoostDomParse") + size);
    pairs.emplace_back(std::string("BM_TypedWrite") + size, std::string("BM_BoostDomSerialize") + size);
  }
  pairs.emplace_back("BM_ScanUsage", "BM_BoostDomUsage");
  pairs.emplace_back("BM_UnicodeLowerAscii", "BM_IcuLowerAscii");
  std::printf("\n%-30s %10s %8s   %-24s %10s %8s   %6s\n", "ours", "MB/s", "allocs", "reference", "MB/s", "allocs",
              "ratio");
  // Rounds to the nearest whole number by adding a half before cutting off: 12.6 prints as 13,
  // 12.4 as 12.
  const auto allocs = [&](const std::string& name) {
    const auto it = reporter.allocs.find(name);
    return it == reporter.allocs.end() ? std::string("-") : std::to_string(static_cast<long>(it->second + 0.5));
  };
  for (const auto& [ours, ref] : pairs) {
    const auto a = reporter.rates.find(ours);
    const auto b = reporter.rates.find(ref);
    // A filter on the command line can leave out one side of a pair; such a row is dropped. The
    // test on the reference's rate prevents a division by zero.
    if (a == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) continue;
    // MB here means a million bytes. 900 against a reference of 300 prints a ratio of 3.00.
    std::printf("%-30s %10.1f %8s   %-24s %10.1f %8s   %6.2f\n", ours.c_str(), a->second / 1e6, allocs(ours).c_str(),
                ref.c_str(), b->second / 1e6, allocs(ref).c_str(), a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
