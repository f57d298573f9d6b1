// One vocabulary of paths: the finished requests that /requests lists are
// counted and timed in /metrics under the same path names, with streams as a
// label of their own.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "core/stats.hpp"
#include "metrics/exposition.hpp"
#include "metrics/metrics.hpp"
#include "metrics/recent_requests.hpp"

namespace kestrane::metrics {
namespace {

using namespace std::chrono;

// The enumerator's number serves as the index of the path in the registry, so the order of the
// enum and of the metric names must agree. A new path has to be added to this list by hand to be
// covered.
TEST(Paths, TheNamesOfRequestsAreTheNamesOfMetrics) {
  const RequestPath all[] = {RequestPath::Remote,         RequestPath::Bypass,     RequestPath::Local,
                             RequestPath::FastLocal,      RequestPath::RemoteFallback,
                             RequestPath::GuardLocal,     RequestPath::Refused};
  for (RequestPath p : all) {
    EXPECT_EQ(request_path_name(p), routed_path_name(static_cast<std::size_t>(p)));
  }
  // A literal name pins the spelling; comparing the two functions alone would pass if both changed
  // together.
  EXPECT_EQ(request_path_name(RequestPath::FastLocal), "fast_local");
}

TEST(Paths, FinishedRequestsAreCountedByFrontPathAndStream) {
  Registry r;
  const auto fast_local = static_cast<std::size_t>(RequestPath::FastLocal);
  const auto remote = static_cast<std::size_t>(RequestPath::Remote);
  // The two durations are the total time and the time to the first byte, in that order.
  r.finished(Api::Messages, fast_local, true, milliseconds(40), milliseconds(5));
  r.finished(Api::Messages, fast_local, true, milliseconds(400), milliseconds(50));
  r.finished(Api::Chat, remote, false, milliseconds(3), std::nullopt);
  // Counts are kept by front, path and stream, while the two histograms are read by path and
  // stream alone.
  EXPECT_EQ(r.finished(Api::Messages, fast_local, true), 2u);
  EXPECT_EQ(r.finished(Api::Messages, fast_local, false), 0u);
  EXPECT_EQ(r.finished(Api::Chat, remote, false), 1u);
  EXPECT_EQ(r.finished_total(fast_local, true).count, 2u);
  EXPECT_EQ(r.finished_first_byte(fast_local, true).count, 2u);
  // Nothing went out before the end: no first byte to time.
  EXPECT_EQ(r.finished_first_byte(remote, false).count, 0u);
  EXPECT_EQ(r.finished_total(remote, false).count, 1u);

  Config config;
  RequestCounter counter;
  StatsCell stats;
  const std::string text = exposition(config, counter, stats, r, nullptr);
  // Of the 40 ms and 400 ms requests just the first fits under le="0.05", hence 1 there against a
  // count of 2. Combinations that have had no request are still printed, with 0.
  for (const char* line : {
           "kestrane_requests_total{api=\"messages\",path=\"fast_local\",stream=\"true\"} 2\n",
           "kestrane_requests_total{api=\"chat\",path=\"remote\",stream=\"false\"} 1\n",
           "kestrane_requests_total{api=\"responses\",path=\"guard_local\",stream=\"false\"} 0\n",
           "kestrane_request_seconds_count{path=\"fast_local\",stream=\"true\"} 2\n",
           "kestrane_request_seconds_bucket{path=\"fast_local\",stream=\"true\",le=\"0.05\"} 1\n",
           "kestrane_first_byte_seconds_count{path=\"fast_local\",stream=\"true\"} 2\n",
           "kestrane_first_byte_seconds_count{path=\"remote\",stream=\"false\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find("# HELP kestrane_requests_processed_total Requests of the three fronts"), std::string::npos);
}

TEST(Paths, TheFeedCountsIntoTheRegistryWhateverItKeeps) {
  RecentRequests none(0);
  const auto guard_local = static_cast<std::size_t>(RequestPath::GuardLocal);
  // registry() is shared by the whole process and other tests may already have counted into it, so
  // the test compares with the value before instead of with 1.
  const std::uint64_t before = registry().finished(Api::Responses, guard_local, false);
  RequestRecord record;
  record.api = Api::Responses;
  record.path = RequestPath::GuardLocal;
  record.total = microseconds(1500);
  // add() does the counting itself, even with a capacity of 0 that keeps no record. A caller that
  // also called finished() would count the request twice.
  none.add(record);
  EXPECT_EQ(registry().finished(Api::Responses, guard_local, false), before + 1);
}

}  // namespace
}  // namespace kestrane::metrics
