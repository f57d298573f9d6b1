// Histogram buckets, figures of many threads, the readiness document, label escaping and URL authorities.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/stats.hpp"
#include "metrics/exposition.hpp"
#include "metrics/local_check.hpp"
#include "metrics/metrics.hpp"

namespace kestrane::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Each bucket keeps its own count, not a running total: buckets[1] is 1 even though two
// observations lie at or below 0.0025. The bounds are inclusive, so exactly 1 ms stays in the
// first bucket while 1001 us moves on to the second.
TEST(Histogram, ObservationsFallIntoTheFirstBucketNotBelowThem) {
  Histogram h;
  h.observe(milliseconds(1));       // exactly on the first bound
  h.observe(microseconds(1001));    // just above it
  h.observe(milliseconds(400));     // between 0.25 and 0.5
  h.observe(std::chrono::seconds(31));  // beyond the last bound
  Histogram::Snapshot s = h.snapshot();
  EXPECT_EQ(s.count, 4u);
  EXPECT_EQ(s.buckets[0], 1u);   // le 0.001
  EXPECT_EQ(s.buckets[1], 1u);   // le 0.0025
  EXPECT_EQ(s.buckets[8], 1u);   // le 0.5
  EXPECT_EQ(s.buckets.back(), 1u);  // +Inf
  // The sum is taken from the observed durations and not from bucket bounds, so the extra
  // microsecond of the second observation shows up as 0.001001.
  EXPECT_DOUBLE_EQ(s.sum_seconds, 0.001 + 0.001001 + 0.4 + 31);
}

TEST(Registry, StatusClassesAndGauge) {
  Registry r;
  // 200 and 204 count as class 2, 404 as class 4 and 503 as class 5. The two codes that belong to
  // no class, 42 and 700, share class 0, so they are still counted.
  for (int status : {200, 204, 404, 503, 42, 700}) r.answered(Peer::Upstream, status);
  EXPECT_EQ(r.answers(Peer::Upstream, 2), 2u);
  EXPECT_EQ(r.answers(Peer::Upstream, 4), 1u);
  EXPECT_EQ(r.answers(Peer::Upstream, 5), 1u);
  EXPECT_EQ(r.answers(Peer::Upstream, 0), 2u);  // outside 100-599
  // The peers have separate counters; nothing recorded for Upstream may show up under Local.
  EXPECT_EQ(r.answers(Peer::Local, 2), 0u);
  r.stream_opened();
  r.stream_opened();
  r.stream_closed();
  EXPECT_EQ(r.open_streams(), 1);
}

TEST(Registry, FiguresOfEveryThreadAddUp) {
  Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {  // more threads than copies: some share one
    // r is shared by reference, while t is copied because the loop goes on changing it as the
    // threads run. r must outlive the threads, which the joins below ensure.
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 500; ++i) {
        // One call feeds the status class, both byte totals and the latency histogram. Ten threads
        // times 500 calls give 5000 answers, 5000 * 10 = 50000 bytes sent and 5000 * 100 = 500000
        // bytes relayed.
        r.answer(Path::Bypass, Peer::Upstream, 200, milliseconds(2), 10, 100);
        // Streams open on one thread and close on the next.
        if (t % 2 == 0) r.stream_opened();
        else r.stream_closed();
      }
      r.failed(Peer::Local);
    });
  }
  // The joins come before any reading, so the exact totals below see the work of every thread.
  // Destroying a thread that is still joinable would also end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(r.answers(Peer::Upstream, 2), 5000u);
  EXPECT_EQ(r.bytes_sent(), 50000u);
  EXPECT_EQ(r.bytes_relayed(), 500000u);
  // Five threads open 2500 streams and the other five close 2500. A close can run before its open
  // and on another thread, so the gauge must tolerate going below zero on the way; just the final
  // sum means anything.
  EXPECT_EQ(r.open_streams(), 0);
  EXPECT_EQ(r.failures(Peer::Local), 10u);
  const Histogram::Snapshot h = r.latency(Path::Bypass);
  EXPECT_EQ(h.count, 5000u);
  EXPECT_EQ(h.buckets[1], 5000u);  // le 0.0025
  // 5000 * 0.002 s is 10 s. The comparison allows a few units in the last place, so rounding
  // errors piled up over thousands of additions could break it.
  EXPECT_DOUBLE_EQ(h.sum_seconds, 10.0);
}

TEST(Ready, DocumentSaysWhetherAndWhen) {
  // Before the first check the time is null and the state is "not checked yet", but the context
  // fields are filled in regardless, so the configured size is visible from the start.
  LocalModelCheck::Status never;
  never.context_tokens = 8192;
  never.context_source = "llm.max-context";
  EXPECT_EQ(ready_document(never, "http://l/v1"),
            R"({"checked_at":null,"context":{"source":"llm.max-context","tokens":8192},)"
            R"("endpoint":"http://l/v1","local_model":"not checked yet","ready":false})");
  // The third value is in milliseconds since the Unix epoch and keeps its fraction: 1700000000123
  // is printed with .123Z.
  LocalModelCheck::Status up{true, true, 1700000000123, {}, 32768, "GET http://l/props n_ctx"};
  EXPECT_EQ(ready_document(up, "e"),
            R"({"checked_at":"2023-11-14T22:13:20.123Z","context":{"source":"GET http://l/props n_ctx",)"
            R"("tokens":32768},"endpoint":"e","local_model":"answered","ready":true})");
  // A failed check still has a time. The "reason" key is written for this status and left out of
  // the other two documents.
  LocalModelCheck::Status down{true, false, 1700000000000, "Connection refused", 8192, "llm.max-context"};
  EXPECT_EQ(ready_document(down, "e"),
            R"({"checked_at":"2023-11-14T22:13:20.000Z","context":{"source":"llm.max-context","tokens":8192},)"
            R"("endpoint":"e","local_model":"no answer","ready":false,"reason":"Connection refused"})");
}

TEST(LocalContext, UrlsBesideTheEndpoint) {
  using Urls = std::vector<std::string>;
  // The path is cut at its "/v1" segment; props goes beside that segment and models below it.
  // Whatever stands before it, such as "/llm" in the next case, is kept.
  EXPECT_EQ(context_urls("http://localhost:8081/v1/chat/completions"),
            (Urls{"http://localhost:8081/props", "http://localhost:8081/v1/models"}));
  EXPECT_EQ(context_urls("http://h/llm/v1/chat/completions"),
            (Urls{"http://h/llm/props", "http://h/llm/v1/models"}));
  // "/v1x" is not the version segment.
  EXPECT_EQ(context_urls("http://h:1/v1x/chat"), (Urls{"http://h:1/props", "http://h:1/v1/models"}));
  // With no path at all the URLs are built on the bare authority, and the colons inside the
  // brackets must not be taken for a port.
  EXPECT_EQ(context_urls("http://[::1]:8081"), (Urls{"http://[::1]:8081/props", "http://[::1]:8081/v1/models"}));
  // An https endpoint yields an empty list, so callers must cope with having no URL to ask.
  EXPECT_TRUE(context_urls("https://h/v1/chat/completions").empty());
}

// The size is accepted from n_ctx at the top, from n_ctx in default_generation_settings or from
// max_model_len of an entry in data. Entries without it are passed over: 16384 comes from the
// second one. Zero, negative numbers, strings, arrays and text that is not JSON all give nullopt.
TEST(LocalContext, ReadFromPropsOrModels) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> tokens;
  };
  const Case cases[] = {
      {R"({"n_ctx":32768,"total_slots":1})", 32768},
      {R"({"default_generation_settings":{"n_ctx":4096,"temperature":0.8},"total_slots":4})", 4096},
      {R"({"object":"list","data":[{"id":"a","object":"model"},{"id":"b","max_model_len":16384}]})", 16384},
      // llama.cpp's training context is not what it serves.
      {R"({"data":[{"id":"q","meta":{"n_ctx_train":131072}}]})", std::nullopt},
      {R"({"n_ctx":0})", std::nullopt},
      {R"({"n_ctx":-5})", std::nullopt},
      {R"({"n_ctx":"8192"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reported_context_in(c.body), c.tokens) << c.body;
}

TEST(LocalContext, ReportedContextReplacesTheConfiguredOne) {
  auto check = std::make_shared<LocalModelCheck>("http://127.0.0.1:9/v1/chat/completions", 8192);
  // 0 stands for "nothing reported"; status() then falls back to the configured size and names the
  // setting as its source.
  EXPECT_EQ(check->reported_context(), 0u);
  EXPECT_EQ(check->status().context_tokens, 8192u);
  EXPECT_EQ(check->status().context_source, "llm.max-context");
  check->set_reported_context(32768, "GET http://127.0.0.1:9/props n_ctx");
  EXPECT_EQ(check->reported_context(), 32768u);
  EXPECT_EQ(check->status().context_tokens, 32768u);
  EXPECT_EQ(check->status().context_source, "GET http://127.0.0.1:9/props n_ctx");
  // Reporting 0 withdraws the earlier report, and the source given with it is dropped in favour of
  // the setting's name.
  check->set_reported_context(0, "ignored");
  EXPECT_EQ(check->reported_context(), 0u);
  EXPECT_EQ(check->status().context_tokens, 8192u);
  EXPECT_EQ(check->status().context_source, "llm.max-context");
}

TEST(Exposition, LabelValuesAreEscaped) {
  // Quote, backslash and line feed each become a two-character escape. The backslash has to be
  // handled in the same pass or first, or the ones added for the quote would be doubled.
  EXPECT_EQ(escape_label("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(Exposition, CostSavingsAndCacheFamilies) {
  StatsCell cell;
  RequestCounter counter;
  cell.update([](Stats& s) {
    s.record_remote("claude-sonnet-4", 12, 400);
    // The last two arguments are the cost and the saved cost, each optional. At 3, 15, 0.30 and
    // 3.75 per million tokens the cost is (36 + 6000 + 7200 + 11250) / 1e6 = 0.024486.
    s.record_cost("claude-sonnet-4", usage_cache_excluded(12, 400, 24000, 3000), 0.024486, std::nullopt);
    s.record_remote("unpriced", 5, 5);
    // Without a price the tokens still count, which is why a cache read sample of 2 is expected
    // for this model below.
    s.record_cost("unpriced", usage_cache_included(5, 5, 2), std::nullopt, std::nullopt);
    s.record_llm("local", 100, 20);
    s.record_cost("local", usage_cache_included(100, 20, 0), std::nullopt, 0.0006);
    s.record_saved_tokens(SavedReason::Images, 1600);
  });
  const std::string text = exposition(Config{}, counter, cell, Registry{}, nullptr);
  // Each string ends in its newline, so a longer number with the same leading digits would not
  // match. Series that stayed at zero, like the compression reason, are expected as well.
  for (const char* line : {
           "# TYPE kestrane_cost_total counter\n",
           "kestrane_cost_total{model=\"claude-sonnet-4\"} 0.024486\n",
           "kestrane_saved_cost_total 0.0006\n",
           "kestrane_saved_tokens_total{reason=\"compression\"} 0\n",
           "kestrane_saved_tokens_total{reason=\"images\"} 1600\n",
           "kestrane_cache_read_tokens_total{model=\"claude-sonnet-4\"} 24000\n",
           "kestrane_cache_read_tokens_total{model=\"unpriced\"} 2\n",
           "kestrane_cache_write_tokens_total{model=\"claude-sonnet-4\"} 3000\n",
           "kestrane_cache_write_tokens_total{model=\"local\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // An unpriced model has no cost sample at all.
  EXPECT_EQ(text.find("kestrane_cost_total{model=\"unpriced\"}"), std::string::npos);
  // What the local model handled appears as saved cost and not as a cost of 0.
  EXPECT_EQ(text.find("kestrane_cost_total{model=\"local\"}"), std::string::npos);
}

// User and password are dropped, brackets stay, and a port left out is filled in from the scheme:
// 80 or 443. A colon with nothing after it is refused rather than given the default, as are other
// schemes, a URL without a scheme and an empty host.
TEST(LocalCheck, UrlAuthority) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://localhost:8081/v1/chat/completions", "localhost:8081"},
      {"http://127.0.0.1/v1", "127.0.0.1:80"},
      {"https://models.example/v1", "models.example:443"},
      {"http://user:pw@host:9/x", "host:9"},
      {"http://[::1]:8081/v1", "[::1]:8081"},
      {"http://[::1]/v1", "[::1]:80"},
      {"http://host:/v1", std::nullopt},
      {"ftp://host/x", std::nullopt},
      {"localhost:8081", std::nullopt},
      {"http:///x", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(url_authority(url), want) << url;
}

}  // namespace
}  // namespace kestrane::metrics
