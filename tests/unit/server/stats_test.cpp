// Statistics updates and the /stats document.
#include "core/stats.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "config/config.hpp"

namespace kestrane {
namespace {

// Checks how recorded events become counters, how stats_document() renders them together with the
// configuration, and how separate records are merged. The documents are compared as exact text, so
// member order and number format matter as well as values. record_each_kind() supplies the events
// for both the full document test and the merge test, so changing a number there changes the
// expected text. Most tests update a plain Stats directly; the last one goes through StatsCell and
// RequestCounter from several threads.
TEST(StatsTest, FreshDocumentHasZeroCountersAndConfigurationFacts) {
  Config config;
  config.server.upstream_url = "https://up.example/v1";
  config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
  config.image_pipeline.enabled = false;
  config.tool_execution.enabled = true;
  // With the guard off, the expected document has no member for it.
  config.egress_guard.enabled = false;
  EXPECT_EQ(
      stats_document(config, 0, Stats{}),
      R"({"cost":{"currency":"","saved":0,"saved_tokens_estimated":{"compression":0,"images":0},"total":0},)"
      R"("image_pipeline_enabled":false,)"
      R"("images":{"bytes_in":0,"bytes_out":0,"cache_hits":0,"failures":0,"processed":0},)"
      R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,)"
      R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
      R"("local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_fallbacks":{"no_fit":0,"refused":0,"unreachable":0},)"
      R"("local_llm":"http://127.0.0.1:9/v1/chat/completions","per_model":{},)"
      R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
      R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
      R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
      R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"https://up.example/v1"})");
}

// One update of each kind but the egress guard's.
void record_each_kind(Stats& s) {
  // For "m" the remote, bypass and stream calls add up in one model entry: input 10 + 1 + 100 =
  // 111, output 5 + 2 + 200 = 207. Its requests are 2, one remote and one bypass, while the stream
  // is counted apart.
  s.record_remote("m", 10, 5);
  s.record_bypass("m");
  s.add_bypass_tokens("m", 1, 2);
  s.record_stream("m");
  // The flag selects the side: false adds to the remote stream counters, true to the llm ones.
  s.add_stream_tokens(false, "m", 100, 200);
  s.record_llm("loc", 3, 4);
  s.record_llm_stream("loc");
  s.add_stream_tokens(true, "loc", 30, 40);
  s.record_local(7);
  // A local answer without tokens still counts as a request, giving 2 requests and 7 tokens.
  s.record_local(0);
  s.record_stream_mid_error();
  // Recorded twice, so that a mix-up with the other reasons, recorded once each, would show.
  s.record_local_miss(Stats::LocalMiss::Unreachable);
  s.record_local_miss(Stats::LocalMiss::Unreachable);
  s.record_local_miss(Stats::LocalMiss::NoFit);
  s.record_local_miss(Stats::LocalMiss::Refused);
  s.record_image(5000, 800, false);
  // A cache hit also counts as processed and adds its bytes: 2 processed, 10000 bytes in, 1600
  // out, 1 hit.
  s.record_image(5000, 800, true);
  s.record_image_failure();
  // Adds cost and cache tokens only; the 10 and 5 are not added to the input and output tokens
  // again. The amounts are sums of powers of two, so 0.5 + 0.125 is exactly 0.625 and prints
  // without rounding noise.
  s.record_cost("m", usage_cache_excluded(10, 5, 300, 40), 0.5, std::nullopt);
  s.record_cost("m", usage_cache_included(1, 2, 0), 0.125, std::nullopt);
  // Only a saving is given, so "loc" gets no cost member while the document's saved amount becomes
  // 0.25.
  s.record_cost("loc", usage_cache_included(3, 4, 1), std::nullopt, 0.25);
  s.record_saved_tokens(SavedReason::Images, 1500);
  s.record_saved_tokens(SavedReason::Compression, 60);
  s.record_saved_tokens(SavedReason::Images, 500);
}

TEST(StatsTest, EveryCounterLandsInItsMemberAndTotalsAreSums) {
  Stats s;
  record_each_kind(s);
  // Endpoint and upstream are spliced into the expected text from this object, but the image
  // pipeline and tool execution flags are expected as true, so this test depends on their
  // defaults.
  Config config;
  config.pricing.currency = "EUR";
  config.egress_guard.enabled = false;
  EXPECT_EQ(
      stats_document(config, 9, s),
      R"({"cost":{"currency":"EUR","saved":0.25,"saved_tokens_estimated":{"compression":60,"images":2000},)"
      R"("total":0.625},)"
      R"("image_pipeline_enabled":true,)"
      R"("images":{"bytes_in":10000,"bytes_out":1600,"cache_hits":1,"failures":1,"processed":2},)"
      R"("llm":{"input_tokens":3,"output_tokens":4,"requests":1,)"
      R"("stream_input_tokens":30,"stream_output_tokens":40,"stream_requests":1,"total_tokens":77},)"
      R"("local":{"input_tokens_estimated":7,"requests":2},)"
      R"("local_fallbacks":{"no_fit":1,"refused":1,"unreachable":2},)"
      R"("local_llm":")" + config.llm.endpoint + R"(","per_model":{)"
      R"("loc":{"cache_read_tokens":1,"cache_write_tokens":0,)"
      R"("input_tokens":33,"output_tokens":44,"requests":1,"stream_requests":1,"total_tokens":77},)"
      R"("m":{"cache_read_tokens":300,"cache_write_tokens":40,"cost":0.625,"input_tokens":111,"output_tokens":207,"requests":2,"stream_requests":1,"total_tokens":318}},)"
      R"("remote":{"bypass_requests":1,"input_tokens":11,"output_tokens":7,"requests":1,)"
      R"("stream_input_tokens":100,"stream_mid_errors":1,"stream_output_tokens":200,"stream_requests":1,)"
      R"("total_input_tokens":111,"total_output_tokens":207,"total_tokens":318},)"
      R"("requests_processed":9,"tool_execution_enabled":true,"upstream":")" +
          config.server.upstream_url + R"("})");
}

TEST(StatsTest, PerModelEntriesAreSortedByBytesAndCaseSensitive) {
  Stats s;
  s.record_stream("b");
  s.record_bypass("B");
  // Order goes by unsigned byte value: B is 0x42, a is 0x61, b is 0x62 and this name starts with
  // 0xC3. A signed comparison would put it first.
  s.record_bypass("\xC3\xA9");  // non-ASCII sorts after ASCII
  s.record_bypass("a\"q");
  std::string doc = stats_document(Config{}, 0, s);
  auto pos = [&](std::string_view key) { return doc.find(key); };
  ASSERT_NE(pos(R"("B":)"), std::string::npos);
  EXPECT_LT(pos(R"("B":)"), pos(R"("a\"q":)"));
  EXPECT_LT(pos(R"("a\"q":)"), pos(R"("b":)"));
  EXPECT_LT(pos(R"("b":)"), pos("\"\xC3\xA9\":"));
  // A stream raises only the stream request count, and a bypass raises only the plain one.
  EXPECT_EQ(s.per_model.at("b"), (ModelStats{0, 0, 0, 1, 0, 0, std::nullopt}));
  EXPECT_EQ(s.per_model.at("B"), (ModelStats{1, 0, 0, 0, 0, 0, std::nullopt}));
  // A model without a priced answer has no cost member, not a cost of 0.
  EXPECT_EQ(doc.find(R"("cost":0)"), std::string::npos);
}

TEST(StatsTest, CountersSaturateInsteadOfWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Stats s;
  s.record_remote("m", kMax - 1, 0);
  // The exact sum is 4 above the maximum and would wrap to 3.
  s.record_remote("m", 5, 0);
  EXPECT_EQ(s.remote_input_tokens, kMax);
  EXPECT_EQ(s.per_model.at("m").input_tokens, kMax);
  // The input is already at the maximum, so one output token makes the computed total overflow as
  // well. It must saturate too, not wrap to 0.
  s.record_remote("m", 0, 1);
  std::string doc = stats_document(Config{}, 0, s);
  EXPECT_NE(doc.find(R"("total_tokens":18446744073709551615)"), std::string::npos);
}

TEST(StatsTest, MergingAddsEveryCounterOfThePart) {
  // Touches every counter of the record.
  const auto fill = [](Stats& s) {
    // The comparisons below notice a counter left out of merge_stats() only if it is nonzero here,
    // so a new counter needs an update in record_each_kind() or in this lambda.
    record_each_kind(s);
    s.record_egress_finding("aws-key", "redact");
    s.record_egress_request("redact");
  };
  Stats once;
  fill(once);
  Stats twice;
  fill(twice);
  fill(twice);
  Stats merged;
  // Merging into an empty record must reproduce the part exactly, including the per-model entries.
  merge_stats(merged, once);
  EXPECT_EQ(merged, once);
  merge_stats(merged, once);
  EXPECT_EQ(merged, twice);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Stats big;
  big.record_remote("m", kMax - 1, 0);
  // merged already holds input tokens for "m", so the first merge reaches the maximum and the
  // second must leave it there.
  merge_stats(merged, big);
  merge_stats(merged, big);
  EXPECT_EQ(merged.remote_input_tokens, kMax);
  EXPECT_EQ(merged.per_model.at("m").input_tokens, kMax);
}

TEST(StatsTest, ConcurrentUpdatesAreAllCounted) {
  StatsCell cell;
  RequestCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Four threads with 2000 rounds each give 8000 requests; at 1 and 2 tokens a round that is
        // 8000 input and 16000 output. Building the document in between makes reads overlap with
        // the updates.
        counter.increment();
        cell.update([](Stats& s) { s.record_remote("m", 1, 2); });
        (void)stats_document(Config{}, counter, cell);
      }
    });
  }
  // Joined before the counters are read, since the totals are final only then, and before the
  // locals that the threads use by reference go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter.get(), 8000u);
  Stats s = cell.snapshot();
  EXPECT_EQ(s.remote_requests, 8000u);
  EXPECT_EQ(s.per_model.at("m"), (ModelStats{8000, 8000, 16000, 0, 0, 0, std::nullopt}));
}

}  // namespace
}  // namespace kestrane
