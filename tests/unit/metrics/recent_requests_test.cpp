// The recent-requests ring, the minute summaries and the /requests document.
#include "metrics/recent_requests.hpp"

#include <gtest/gtest.h>

#include "http/message.hpp"
#include "server/watch_handlers.hpp"

namespace kestrane::metrics {
namespace {

using namespace std::chrono;

// A fixed UTC day keeps the tests independent of the clock; the documents expected below spell out
// 2026-12-17.
system_clock::time_point at(int hour, int minute, int second, int millis = 0) {
  return sys_days{year{2026} / 12 / 17} + hours{hour} + minutes{minute} + seconds{second} +
         milliseconds{millis};
}

// The record has a first byte of 10 ms by default, so tests about requests without one must reset
// it.
RequestRecord record(std::string id, system_clock::time_point time = at(2, 0, 0)) {
  RequestRecord r;
  r.id = std::move(id);
  r.time = time;
  r.status = 200;
  r.first_byte = milliseconds(10);
  return r;
}

std::vector<std::string> ids(const std::vector<RequestRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

TEST(RecentRequests, KeepsTheLastNewestFirst) {
  struct Case {
    std::size_t capacity;
    int added;
    std::size_t limit;
    std::vector<std::string> newest;
  };
  // Adding 5 to a ring of 3 overwrites r1 and r2, and 7 goes round more than twice. The limit cuts
  // from the newest end, and a capacity or limit of 0 gives an empty list rather than an error.
  const Case cases[] = {
      {3, 0, 10, {}},
      {3, 2, 10, {"r2", "r1"}},
      {3, 5, 10, {"r5", "r4", "r3"}},
      {3, 5, 2, {"r5", "r4"}},
      {3, 7, 0, {}},
      {1, 4, 5, {"r4"}},
      {0, 4, 5, {}},
  };
  for (const Case& c : cases) {
    RecentRequests ring(c.capacity);
    for (int i = 1; i <= c.added; ++i) ring.add(record("r" + std::to_string(i)));
    EXPECT_EQ(ids(ring.newest(c.limit)), c.newest) << c.capacity << " " << c.added << " " << c.limit;
  }
}

TEST(RecentRequests, MinutesCountPathsTokensAndLatency) {
  RecentRequests ring(2);  // the summaries do not depend on the ring's size
  auto add = [&](system_clock::time_point t, RequestPath path, std::uint64_t in, std::uint64_t out,
                 std::optional<milliseconds> first_byte) {
    RequestRecord r = record("x", t);
    r.path = path;
    r.input_tokens = in;
    r.output_tokens = out;
    r.first_byte = first_byte;
    ring.add(std::move(r));
  };
  // The three requests of 02:10 arrive out of order within their minute and must still be summed
  // together. Nothing happens in 02:11, and that minute gets no summary.
  add(at(2, 10, 5), RequestPath::Remote, 10, 5, milliseconds(100));
  add(at(2, 10, 59), RequestPath::FastLocal, 7, 3, milliseconds(20));
  add(at(2, 10, 30), RequestPath::Refused, 0, 0, milliseconds(0));
  add(at(2, 12, 0), RequestPath::GuardLocal, 1, 1, std::nullopt);
  add(at(2, 12, 1), RequestPath::Bypass, 2, 2, milliseconds(1000));
  // Beyond the hour asked for, and a minute an hour before 02:10 (same slot).
  add(at(1, 5, 0), RequestPath::Remote, 100, 100, milliseconds(5));
  // This one arrives after 02:10 has taken the slot. Adding it in would raise that minute's remote
  // tokens from 15 to 215, and letting it take over the slot would lose the newer minute, so it
  // has to be dropped.
  add(at(1, 10, 0), RequestPath::Remote, 100, 100, milliseconds(5));

  // The current minute is one of the sixty, so the window runs from 01:13 to 02:12.
  auto minutes = ring.minutes(at(2, 12, 30), 60);
  ASSERT_EQ(minutes.size(), 2u);
  const MinuteSummary& first = minutes[0];
  // Minutes are numbered from the Unix epoch, not within the hour.
  EXPECT_EQ(first.minute, duration_cast<std::chrono::minutes>(at(2, 10, 0).time_since_epoch()).count());
  std::array<std::uint64_t, kRequestPathCount> want{};
  want[static_cast<std::size_t>(RequestPath::Remote)] = 1;
  want[static_cast<std::size_t>(RequestPath::FastLocal)] = 1;
  want[static_cast<std::size_t>(RequestPath::Refused)] = 1;
  // Comparing the whole array also proves that the other paths stayed at zero.
  EXPECT_EQ(first.requests, want);
  // FastLocal gives 7 + 3 local tokens and Remote 10 + 5 remote ones; input and output are summed.
  EXPECT_EQ(first.local_tokens, 10u);
  EXPECT_EQ(first.remote_tokens, 15u);
  // Two answered requests, 20 ms and 100 ms (the refusal is not a latency);
  // buckets are 25% wide.
  ASSERT_TRUE(first.p50_ms && first.p99_ms);
  // The quantile is an estimate from within a bucket, so the check allows one bucket width either
  // way: 20 / 1.25 = 16 and 20 * 1.25 = 25, then 80 and 125 around 100 ms.
  EXPECT_GE(*first.p50_ms, 16.0);
  EXPECT_LE(*first.p50_ms, 25.0);
  EXPECT_GE(*first.p99_ms, 80.0);
  EXPECT_LE(*first.p99_ms, 125.0);

  const MinuteSummary& second = minutes[1];
  EXPECT_EQ(second.local_tokens, 2u);
  EXPECT_EQ(second.remote_tokens, 4u);
  EXPECT_EQ(second.requests[static_cast<std::size_t>(RequestPath::GuardLocal)], 1u);
  EXPECT_EQ(second.requests[static_cast<std::size_t>(RequestPath::Bypass)], 1u);
  // The guard_local request had no first byte and adds no latency, which leaves the 1000 ms one to
  // set both quantiles.
  ASSERT_TRUE(second.p50_ms.has_value());
  EXPECT_GE(*second.p50_ms, 800.0);
  EXPECT_LE(*second.p50_ms, 1250.0);

  // The last two minutes only; none in a later hour.
  EXPECT_EQ(ring.minutes(at(2, 12, 30), 2).size(), 1u);
  // The slots still hold 02:10 and 02:12 at this point, so the window must be checked against each
  // slot's own minute and not just against whether it is filled.
  EXPECT_TRUE(ring.minutes(at(3, 30, 0), 60).empty());
}

TEST(RecentRequests, MinutesSumMoneyAndTheRemoteCache) {
  RecentRequests ring(0);
  auto add = [&](RequestPath path, TokenUsage usage, std::optional<double> cost,
                 std::optional<double> saved) {
    RequestRecord r = record("x", at(2, 10, 5));
    r.path = path;
    r.set_usage(usage);
    // The record must give back the usage as it was set, including which way the cached tokens
    // were counted.
    EXPECT_EQ(r.usage(), usage);
    r.cost = cost;
    r.saved_cost = saved;
    ring.add(std::move(r));
  };
  // Here the 90 cached tokens come on top of the 10, making 100 of input. In the next record the
  // 150 are already part of the 200.
  add(RequestPath::Remote, usage_cache_excluded(10, 5, 90, 0), 0.5, std::nullopt);
  add(RequestPath::Bypass, usage_cache_included(200, 10, 150), 0.25, std::nullopt);
  add(RequestPath::Remote, usage_cache_included(7, 1, 0), std::nullopt, std::nullopt);  // unpriced
  add(RequestPath::FastLocal, usage_cache_included(50, 5, 20), std::nullopt, 0.125);
  auto minutes = ring.minutes(at(2, 11, 0), 60);
  ASSERT_EQ(minutes.size(), 1u);
  // All the remote input, the cached part included whichever way it was counted;
  // the local model's own cache is not the remote one.
  EXPECT_EQ(minutes[0].remote_input_tokens, 100u + 200u + 7u);
  // 90 + 150; the 20 cached tokens of the fast_local request stay out.
  EXPECT_EQ(minutes[0].remote_cache_read_tokens, 240u);
  // The unpriced request adds nothing to the sum and does not make it unknown.
  EXPECT_DOUBLE_EQ(minutes[0].cost, 0.75);
  EXPECT_DOUBLE_EQ(minutes[0].saved_cost, 0.125);

  // The day so far: every minute of it, not only the last hour; a new day starts at zero.
  const std::int64_t day = duration_cast<days>(at(0, 0, 0).time_since_epoch()).count();
  RequestRecord late = record("late", at(23, 59, 0));
  late.cost = 0.25;
  late.add_saved_tokens(SavedReason::Images, 700);
  late.add_saved_tokens(SavedReason::Compression, 30);
  ring.add(late);
  // 0.75 from the morning plus 0.25 is 1.0. The saved tokens are ordered by reason, compression
  // first, whatever order they were added in.
  EXPECT_EQ(ring.today(at(23, 59, 30)), (DaySummary{day, 1.0, 0.125, {30, 700}}));
  // Two minutes after 23:59 is 00:01 of the next day.
  RequestRecord next = record("next", at(23, 59, 0) + std::chrono::minutes(2));
  next.cost = 0.5;
  ring.add(next);
  EXPECT_EQ(ring.today(at(23, 59, 0) + std::chrono::minutes(3)), (DaySummary{day + 1, 0.5, 0, {0, 0}}));
  // A record of the day before comes too late for it.
  ring.add(late);
  // Counting the late record here would give 0.75.
  EXPECT_EQ(ring.today(at(23, 59, 0) + std::chrono::minutes(3)).cost, 0.5);
  // Thirty hours after 23:59 is 05:59 two days on. No record has arrived for that day, so the
  // reset has to follow the time passed in and not the last add().
  EXPECT_EQ(ring.today(at(23, 59, 0) + hours(30)), (DaySummary{day + 2}));

  // Without minutes the "minutes" key is left out altogether, while an empty list of requests is
  // still written.
  EXPECT_EQ(requests_document({}, std::nullopt, DaySummary{day, 1.5, 0.25, {30, 700}}),
            R"({"requests":[],"today":{"cost":1.5,"day":"2026-12-17","saved_cost":0.25,)"
            R"("saved_tokens":{"compression":30,"images":700}}})");
}

TEST(RecentRequests, LatencyBucketsAndQuantiles) {
  struct Case {
    microseconds elapsed;
    std::size_t bucket;
  };
  // The first bucket ends at 500 us inclusive and each further bound is 1.25 times the last: 625
  // us is still in bucket 1 and 626 us is in bucket 2. Anything past the last bound gets index
  // kMinuteLatencyBuckets, so arrays need one element more than that.
  const Case cases[] = {
      {microseconds(0), 0},    {microseconds(500), 0},   {microseconds(501), 1},
      {microseconds(625), 1},  {microseconds(626), 2},   {hours(5), kMinuteLatencyBuckets},
  };
  for (const Case& c : cases) EXPECT_EQ(latency_bucket(c.elapsed), c.bucket) << c.elapsed.count();

  std::array<std::uint32_t, kMinuteLatencyBuckets + 1> buckets{};
  EXPECT_EQ(latency_quantile(buckets.data(), buckets.size(), 0.5), std::nullopt);
  buckets[1] = 4;  // (0.5, 0.625] ms
  // Half of the 4 observations lies halfway through the bucket: 0.5 + 0.5 * 0.125 = 0.5625.
  // Quantile 1.0 gives the bucket's upper bound.
  EXPECT_DOUBLE_EQ(*latency_quantile(buckets.data(), buckets.size(), 0.5), 0.5625);
  EXPECT_DOUBLE_EQ(*latency_quantile(buckets.data(), buckets.size(), 1.0), 0.625);
}

TEST(RecentRequests, DocumentHasEveryFieldInByteOrder) {
  RequestRecord r = record("req-1", at(2, 3, 4, 56));
  r.api = Api::Messages;
  r.path = RequestPath::GuardLocal;
  r.stream = true;
  r.intent = "SHELL";
  r.confidence = 0.85f;
  r.model = "claude-x";
  r.model_used = "qwen-local";
  // Durations are written in milliseconds with one decimal: 12.345 becomes 12.3 and 40000.07
  // becomes 40000.1.
  r.first_byte = microseconds(12345);
  r.total = microseconds(40'000'070);
  r.set_usage(usage_cache_excluded(9, 3, 1000, 200));
  r.cost = 0.0125;
  r.saved_cost = 0.5;
  r.add_saved_tokens(SavedReason::Images, 400);
  r.add_saved_tokens(SavedReason::Compression, 50);
  r.request_bytes = 1200;
  r.response_bytes = 800;
  // Repeated hits of one rule are counted under its name, and the names come out sorted, not in
  // the order they were added.
  r.add_guard_hit("github-token");
  r.add_guard_hit("aws-access-key");
  r.add_guard_hit("github-token");
  r.images = 2;
  r.reason = "fast_local SHELL 0.85 keyword=ls \"x\"";
  // The nearly empty record shows which keys disappear when unset: confidence, cost,
  // first_byte_ms, intent, model_used, reason and saved_cost. Counts, guard and saved_tokens stay,
  // as 0 or empty. The quote in the id checks the escaping.
  RequestRecord bare = record("b\"2", at(2, 3, 5));
  bare.path = RequestPath::Refused;
  bare.status = 415;
  bare.first_byte.reset();
  EXPECT_EQ(
      requests_document({r, bare}, std::nullopt),
      R"({"requests":[{"api":"messages","cache_read_tokens":1000,"cache_write_tokens":200,)"
      R"("confidence":0.85,"cost":0.0125,"first_byte_ms":12.3,)"
      R"("guard":{"aws-access-key":1,"github-token":2},"id":"req-1","images":2,)"
      R"("input_includes_cache":false,"input_tokens":9,)"
      R"("intent":"SHELL","model":"claude-x","model_used":"qwen-local","output_tokens":3,)"
      R"("path":"guard_local","reason":"fast_local SHELL 0.85 keyword=ls \"x\"","request_bytes":1200,"response_bytes":800,"saved_cost":0.5,)"
      R"("saved_tokens":[{"estimated":true,"reason":"compression","tokens":50},)"
      R"({"estimated":true,"reason":"images","tokens":400}],"status":200,"stream":true,)"
      R"("time":"2026-12-17T02:03:04.056Z","total_ms":40000.1},)"
      R"({"api":"chat","cache_read_tokens":0,"cache_write_tokens":0,"guard":{},"id":"b\"2","images":0,)"
      R"("input_includes_cache":true,"input_tokens":0,"model":"",)"
      R"("output_tokens":0,"path":"refused","request_bytes":0,"response_bytes":0,"saved_tokens":[],"status":415,)"
      R"("stream":false,"time":"2026-12-17T02:03:05.000Z","total_ms":0.0}]})");

  // Unlike a request's guard hits, the paths of a minute are all listed, those with 0 too.
  MinuteSummary m;
  m.minute = duration_cast<std::chrono::minutes>(at(2, 3, 0).time_since_epoch()).count();
  m.requests[static_cast<std::size_t>(RequestPath::Bypass)] = 2;
  m.local_tokens = 5;
  m.p50_ms = 1.26;
  m.p99_ms = 3.0;
  m.remote_input_tokens = 100;
  m.remote_cache_read_tokens = 80;
  m.cost = 0.25;
  EXPECT_EQ(requests_document({}, std::vector<MinuteSummary>{m}),
            R"({"minutes":[{"cost":0.25,"latency_p50_ms":1.3,"latency_p99_ms":3.0,)"
            R"("remote_cache_read_tokens":80,"remote_input_tokens":100,"requests":{"bypass":2,)"
            R"("fast_local":0,"guard_local":0,"local":0,"refused":0,"remote":0,"remote_fallback":0},)"
            R"("saved_cost":0,"start":"2026-12-17T02:03:00.000Z","tokens_local":5,"tokens_remote":0}],"requests":[]})");
}

TEST(RecentRequests, HandlerReadsLimitAndMinutes) {
  RecentRequests ring(10);
  // The handler is passed no time, so the records carry the present one; otherwise the windows of
  // 60 and 2 minutes would come back empty.
  for (int i = 1; i <= 4; ++i) ring.add(record("r" + std::to_string(i), system_clock::now()));
  struct Case {
    std::string target;
    int status;
    std::size_t records;
    bool minutes;
  };
  // A limit of 0 is valid and returns no records, whereas minutes accepts 60 but neither 0 nor 61.
  // A value that is empty, negative or not a number is refused with 400 instead of falling back to
  // the default.
  const Case cases[] = {
      {"/requests", 200, 4, false},
      {"/requests?limit=2", 200, 2, false},
      {"/requests?limit=0", 200, 0, false},
      {"/requests?minutes=60&limit=3", 200, 3, true},
      {"/requests?x=1&minutes=2", 200, 4, true},
      {"/requests?limit=-1", 400, 0, false},
      {"/requests?limit=abc", 400, 0, false},
      {"/requests?limit=", 400, 0, false},
      {"/requests?minutes=0", 400, 0, false},
      {"/requests?minutes=61", 400, 0, false},
  };
  for (const Case& c : cases) {
    http::Request request;
    request.target = c.target;
    http::Response reply = requests_handler(&ring, request);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status != 200) {
      EXPECT_NE(reply.body.find(R"("code":"INVALID_REQUEST")"), std::string::npos) << reply.body;
      continue;
    }
    // The records are counted by their "id" keys, which works as long as no other key in the
    // document ends a quoted name the same way.
    std::size_t count = 0;
    for (std::size_t at = reply.body.find(R"("id":)"); at != std::string::npos;
         at = reply.body.find(R"("id":)", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.records) << c.target;
    // Keys are sorted, so "minutes" opens the document when it was asked for. The "[{" also
    // demands at least one summary. "today" comes and goes together with it.
    EXPECT_EQ(reply.body.rfind(R"({"minutes":[{)", 0) == 0, c.minutes) << reply.body;
    EXPECT_EQ(reply.body.find(R"("today":{"cost":0,"day":")") != std::string::npos, c.minutes)
        << reply.body;
  }
}

TEST(QueryParameter, FirstValueOfTheName) {
  struct Case {
    std::string_view target;
    std::string_view name;
    std::optional<std::string_view> value;
  };
  // A name that is present without a value gives an empty string and an absent one gives nullopt;
  // the handler needs that difference to refuse "limit=" yet accept a bare "/requests". Names must
  // match whole, a pair is split at its first "=", empty pairs are skipped and the fragment is cut
  // off.
  const Case cases[] = {
      {"/requests", "limit", std::nullopt},
      {"/requests?limit=5", "limit", "5"},
      {"/requests?a=1&limit=5&limit=6", "limit", "5"},
      {"/requests?limit", "limit", ""},
      {"/requests?limit=", "limit", ""},
      {"/requests?limits=5", "limit", std::nullopt},
      {"/requests?x=limit=5", "limit", std::nullopt},
      {"/requests?limit=5#frag", "limit", "5"},
      {"/requests?&&limit=7&", "limit", "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::query_parameter(c.target, c.name), c.value) << c.target;
}

}  // namespace
}  // namespace kestrane::metrics
