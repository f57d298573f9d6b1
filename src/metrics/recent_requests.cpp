// The recent-requests ring and the per-minute summary of the last hour.
#include "metrics/recent_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <utility>

#include "json/codec.hpp"
#include "json/object_writer.hpp"

namespace kestrane::metrics {

namespace {

// Keeps finished requests in a fixed ring, sums them per minute and per UTC day, and writes both
// as JSON. A record enters through add(), which first updates the process-wide counters and then,
// under one mutex, the minute slot, the day total and the ring. Readers copy what they need under
// the same mutex, and the JSON functions work on those copies, so formatting never holds up add().
// Minute latencies are kept as counts in geometrically growing buckets, from which the quantiles
// are interpolated when read.
static_assert(kRequestPathCount == kRoutedPathCount, "one vocabulary of paths");

std::int64_t minute_of(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::minutes>(time).time_since_epoch().count();
}

std::int64_t day_of(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

// Upper bound of latency bucket i in milliseconds.
double bucket_bound_ms(std::size_t i) {
  return kLatencyBaseMs * std::pow(kLatencyGrowth, static_cast<double>(i));
}

double millis(std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// Milliseconds with one decimal, as a JSON number.
void append_millis(std::string& out, double ms) {
  fmt::format_to(std::back_inserter(out), "{:.1f}", ms);
}

}  // namespace

std::string_view request_path_name(RequestPath path) {
  return routed_path_name(static_cast<std::size_t>(path));
}

// Paths not listed, Refused and RemoteFallback among them, count as remote when add() splits the
// tokens.
bool stays_local(RequestPath path) {
  return path == RequestPath::Local || path == RequestPath::FastLocal ||
         path == RequestPath::GuardLocal;
}

void RequestRecord::add_guard_hit(std::string_view rule) {
  // The vector stays sorted by rule, which this binary search relies on and which gives the JSON
  // its key order. A new rule is inserted in place with 0 and counted by the increment below: "b"
  // added to {a, c} gives {a, b, c} with b at 1.
  auto it = std::lower_bound(guard.begin(), guard.end(), rule,
                             [](const GuardHits& h, std::string_view r) { return h.rule < r; });
  if (it == guard.end() || it->rule != rule) it = guard.insert(it, GuardHits{std::string(rule), 0});
  ++it->count;
}

void RequestRecord::set_usage(const TokenUsage& usage) {
  input_tokens = usage.input;
  output_tokens = usage.output;
  cache_read_tokens = usage.cache_read;
  cache_write_tokens = usage.cache_write;
  // The style has to travel with the counts: without it usage() could not tell whether
  // input_tokens already contains the cache reads.
  input_includes_cache = usage.style == UsageStyle::CacheIncluded;
}

TokenUsage RequestRecord::usage() const {
  return TokenUsage{input_tokens, output_tokens, cache_read_tokens, cache_write_tokens,
                    input_includes_cache ? UsageStyle::CacheIncluded : UsageStyle::CacheExcluded};
}

void RequestRecord::add_saved_tokens(SavedReason reason, std::uint64_t tokens) {
  std::uint64_t& n = saved_tokens[static_cast<std::size_t>(reason)];
  // Saturates at UINT64_MAX; comparing against the room left avoids the overflow that n + tokens
  // could cause.
  n = tokens > UINT64_MAX - n ? UINT64_MAX : n + tokens;
}

// Bucket i takes times up to and including its upper bound, and the result kMinuteLatencyBuckets
// stands for the open bucket above the last bound. An array indexed by it therefore needs
// kMinuteLatencyBuckets + 1 entries.
std::size_t latency_bucket(std::chrono::microseconds elapsed) {
  double ms = millis(elapsed);
  // Also keeps zero and negative times away from the logarithm.
  if (ms <= kLatencyBaseMs) return 0;
  // Solves base * growth^i >= ms for the smallest whole i.
  auto i = static_cast<std::size_t>(std::ceil(std::log(ms / kLatencyBaseMs) / std::log(kLatencyGrowth)));
  // Rounding may put a time just above a bound into the bucket below it.
  while (i < kMinuteLatencyBuckets && ms > bucket_bound_ms(i)) ++i;
  return std::min(i, kMinuteLatencyBuckets);
}

// Finds the bucket in which the running count reaches q * total and interpolates linearly inside
// it. With 2 times in bucket 0 and 2 in bucket 1, q = 0.75 gives rank 3: bucket 0 reaches only 2,
// so the answer lies (3 - 2) / 2 = half-way between the bounds of bucket 1. nullopt when nothing
// was counted.
std::optional<double> latency_quantile(const std::uint32_t* buckets, std::size_t count, double q) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += buckets[i];
  if (total == 0) return std::nullopt;
  const double rank = q * static_cast<double>(total);
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // An empty bucket is skipped so that q = 0 does not settle on it and the division below has a
    // non-zero divisor.
    if (buckets[i] == 0) continue;
    if (static_cast<double>(below + buckets[i]) >= rank) {
      const double low = i == 0 ? 0.0 : bucket_bound_ms(i - 1);
      // The open last bucket has no upper bound: its lower one is all we know.
      if (i >= kMinuteLatencyBuckets) return low;
      const double high = bucket_bound_ms(i);
      const double within = (rank - static_cast<double>(below)) / buckets[i];
      return low + (high - low) * std::clamp(within, 0.0, 1.0);
    }
    below += buckets[i];
  }
  // Reached when the rank exceeds the total, as with q above 1.
  return bucket_bound_ms(kMinuteLatencyBuckets - 1);
}

RecentRequests::RecentRequests(std::size_t capacity) : ring_(capacity) {}

void RecentRequests::add(RequestRecord record) {
  // The counters of /metrics see every request, whatever the feed keeps.
  registry().finished(record.api, static_cast<std::size_t>(record.path), record.stream, record.total,
                      record.first_byte ? std::optional<std::chrono::nanoseconds>(*record.first_byte) : std::nullopt);
  // Everything that depends on the record alone is worked out before the lock, to keep the locked
  // part short.
  const std::int64_t minute = minute_of(record.time);
  const std::int64_t day = day_of(record.time);
  const std::size_t path = static_cast<std::size_t>(record.path);
  const std::uint64_t tokens = record.input_tokens + record.output_tokens;
  const bool local = stays_local(record.path);
  // Taken through usage() because input_tokens alone leaves out the cache tokens when the style is
  // CacheExcluded; cache reads are then set against the whole input.
  const std::uint64_t all_input = record.usage().all_input();
  std::optional<std::size_t> latency;
  // Refused requests and those that sent no byte still count as requests, but add nothing to the
  // latency buckets.
  if (record.path != RequestPath::Refused && record.first_byte) {
    latency = latency_bucket(*record.first_byte);
  }
  {
    std::lock_guard lock(mutex_);
    // Minutes that lie kMinutesKept apart share a slot, so the stored minute tells which one it
    // holds.
    MinuteSlot& slot = minutes_[static_cast<std::size_t>(minute) % kMinutesKept];
    // Only a later minute takes a slot over: a late record of an hour ago does
    // not replace the current one.
    if (slot.minute < minute) {
      slot = MinuteSlot{};
      slot.minute = minute;
    }
    // False for a record older than the slot's minute: it is left out of the minute figures but
    // still reaches the day check and the ring.
    if (slot.minute == minute) {
      ++slot.requests[path];
      (local ? slot.local_tokens : slot.remote_tokens) += tokens;
      if (!local) {
        slot.remote_input_tokens += all_input;
        slot.remote_cache_read_tokens += record.cache_read_tokens;
      }
      slot.cost += record.cost.value_or(0);
      slot.saved_cost += record.saved_cost.value_or(0);
      if (latency) ++slot.latency[*latency];
    }
    // The first record of a later day starts the totals afresh; one from an earlier day is not
    // added.
    if (day_.day < day) day_ = DaySummary{day};
    if (day_.day == day) {
      day_.cost += record.cost.value_or(0);
      day_.saved_cost += record.saved_cost.value_or(0);
      for (std::size_t i = 0; i < kSavedReasonCount; ++i) day_.saved_tokens[i] += record.saved_tokens[i];
    }
    // With capacity 0 the minute and day figures are still kept; returning here also avoids the
    // modulo by zero below.
    if (ring_.empty()) return;
    // The record that falls out is freed below, outside the lock.
    std::swap(ring_[next_], record);
    // next_ is the place of the next write, and once the ring is full also that of the oldest
    // record.
    next_ = (next_ + 1) % ring_.size();
    count_ = std::min(count_ + 1, ring_.size());
  }
}

std::vector<RequestRecord> RecentRequests::newest(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(limit, count_);
  std::vector<RequestRecord> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The latest record sits just before next_. Adding the ring size first keeps the unsigned
    // subtraction from wrapping: with size 4 and next_ 1, i = 0 reads place 0 and i = 1 reads
    // place 3.
    out.push_back(ring_[(next_ + ring_.size() - 1 - i) % ring_.size()]);
  }
  return out;
}

std::vector<MinuteSummary> RecentRequests::minutes(std::chrono::system_clock::time_point now,
                                                   std::size_t count) const {
  const std::int64_t last = minute_of(now);
  // Both ends are included: count 5 and last 100 give 96 to 100. A count above kMinutesKept is cut
  // to it.
  const std::int64_t first = last - static_cast<std::int64_t>(std::min(count, kMinutesKept)) + 1;
  std::vector<MinuteSlot> slots;
  {
    std::lock_guard lock(mutex_);
    for (const MinuteSlot& slot : minutes_) {
      if (slot.minute >= first && slot.minute <= last) slots.push_back(slot);
    }
  }
  // Slots lie by minute modulo kMinutesKept, so the oldest may sit in the middle of the array.
  // Minutes without a record are absent from the result, not filled with zeros.
  std::sort(slots.begin(), slots.end(),
            [](const MinuteSlot& a, const MinuteSlot& b) { return a.minute < b.minute; });
  std::vector<MinuteSummary> out;
  out.reserve(slots.size());
  for (const MinuteSlot& slot : slots) {
    MinuteSummary m;
    m.minute = slot.minute;
    m.requests = slot.requests;
    m.local_tokens = slot.local_tokens;
    m.remote_tokens = slot.remote_tokens;
    m.remote_input_tokens = slot.remote_input_tokens;
    m.remote_cache_read_tokens = slot.remote_cache_read_tokens;
    m.cost = slot.cost;
    m.saved_cost = slot.saved_cost;
    m.p50_ms = latency_quantile(slot.latency.data(), slot.latency.size(), 0.5);
    m.p99_ms = latency_quantile(slot.latency.data(), slot.latency.size(), 0.99);
    out.push_back(m);
  }
  return out;
}

DaySummary RecentRequests::today(std::chrono::system_clock::time_point now) const {
  const std::int64_t day = day_of(now);
  std::lock_guard lock(mutex_);
  // After midnight UTC day_ still holds the previous day until a record arrives, so a zero summary
  // is returned instead.
  return day_.day == day ? day_ : DaySummary{day};
}

std::string rfc3339_millis(std::chrono::system_clock::time_point time) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1 ms
  // becomes second -1 with 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  // Writes to the local tm, where gmtime would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace {

void append_amount(std::string& out, double amount) {
  fmt::format_to(std::back_inserter(out), "{}", amount);
}

// Writes the keys in byte order, so a new field belongs at its sorted place. Unset optionals and
// some empty texts are left out rather than written as null or "".
void append_record(std::string& out, const RequestRecord& r) {
  ObjectWriter o(out);
  o.text("api", api_name(r.api));
  o.number("cache_read_tokens", r.cache_read_tokens);
  o.number("cache_write_tokens", r.cache_write_tokens);
  if (r.confidence) {
    o.key("confidence");
    out += format_f32_shortest(*r.confidence);
  }
  if (r.cost) {
    o.key("cost");
    append_amount(out, *r.cost);
  }
  if (r.first_byte) {
    o.key("first_byte_ms");
    append_millis(out, millis(*r.first_byte));
  }
  o.key("guard");
  {
    // The nested writer appends to the same string, directly after the key, so it must be closed
    // before o writes its next member.
    ObjectWriter guard(out);
    for (const GuardHits& hits : r.guard) guard.number(hits.rule, hits.count);
    guard.close();
  }
  o.text("id", r.id);
  o.number("images", r.images);
  o.boolean("input_includes_cache", r.input_includes_cache);
  o.number("input_tokens", r.input_tokens);
  if (!r.intent.empty()) o.text("intent", r.intent);
  o.text("model", r.model);
  if (!r.model_used.empty()) o.text("model_used", r.model_used);
  o.number("output_tokens", r.output_tokens);
  o.text("path", request_path_name(r.path));
  if (!r.reason.empty()) o.text("reason", r.reason);
  o.number("request_bytes", r.request_bytes);
  o.number("response_bytes", r.response_bytes);
  if (r.saved_cost) {
    o.key("saved_cost");
    append_amount(out, *r.saved_cost);
  }
  o.key("saved_tokens");
  {
    // Estimates, said so in each entry; reasons in byte order, none listed at 0.
    out.push_back('[');
    bool first = true;
    for (SavedReason reason : {SavedReason::Compression, SavedReason::Images}) {
      const std::uint64_t n = r.saved_tokens[static_cast<std::size_t>(reason)];
      if (n == 0) continue;
      if (!first) out.push_back(',');
      first = false;
      ObjectWriter entry(out);
      entry.boolean("estimated", true);
      entry.text("reason", saved_reason_name(reason));
      entry.number("tokens", n);
      entry.close();
    }
    out.push_back(']');
  }
  // A negative status becomes 0; the unsigned cast would otherwise make it a huge number.
  o.number("status", static_cast<std::uint64_t>(std::max(r.status, 0)));
  o.boolean("stream", r.stream);
  o.text("time", rfc3339_millis(r.time));
  o.key("total_ms");
  append_millis(out, millis(r.total));
  o.close();
}

void append_minute(std::string& out, const MinuteSummary& m) {
  ObjectWriter o(out);
  o.key("cost");
  append_amount(out, m.cost);
  if (m.p50_ms) {
    o.key("latency_p50_ms");
    append_millis(out, *m.p50_ms);
  }
  if (m.p99_ms) {
    o.key("latency_p99_ms");
    append_millis(out, *m.p99_ms);
  }
  o.number("remote_cache_read_tokens", m.remote_cache_read_tokens);
  o.number("remote_input_tokens", m.remote_input_tokens);
  o.key("requests");
  {
    // Path names in byte order.
    std::array<std::size_t, kRequestPathCount> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices rather than names, so each name still finds its own count: "bypass", index 1,
    // comes first.
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return routed_path_name(a) < routed_path_name(b); });
    ObjectWriter requests(out);
    for (std::size_t i : order) requests.number(routed_path_name(i), m.requests[i]);
    requests.close();
  }
  o.key("saved_cost");
  append_amount(out, m.saved_cost);
  // The minute number counts from the Unix epoch, so 1 gives 1970-01-01T00:01:00.000Z.
  o.text("start", rfc3339_millis(std::chrono::system_clock::time_point(std::chrono::minutes(m.minute))));
  o.number("tokens_local", m.local_tokens);
  o.number("tokens_remote", m.remote_tokens);
  o.close();
}

}  // namespace

// nullopt for minutes or today omits that key, while an empty minutes vector still writes an empty
// array.
std::string requests_document(const std::vector<RequestRecord>& records,
                              const std::optional<std::vector<MinuteSummary>>& minutes,
                              const std::optional<DaySummary>& today) {
  std::string out;
  // A size estimate that saves reallocations; a longer document simply grows the string.
  out.reserve(64 + records.size() * 420 + (minutes ? minutes->size() * 260 : 0));
  ObjectWriter top(out);
  if (minutes) {
    top.key("minutes");
    out.push_back('[');
    for (std::size_t i = 0; i < minutes->size(); ++i) {
      if (i > 0) out.push_back(',');
      append_minute(out, (*minutes)[i]);
    }
    out.push_back(']');
  }
  top.key("requests");
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_record(out, records[i]);
  }
  out.push_back(']');
  if (today) {
    top.key("today");
    ObjectWriter day(out);
    day.key("cost");
    append_amount(out, today->cost);
    const auto start = std::chrono::system_clock::time_point(std::chrono::days(today->day));
    // The first ten characters are the date, YYYY-MM-DD.
    day.text("day", rfc3339_millis(start).substr(0, 10));
    day.key("saved_cost");
    append_amount(out, today->saved_cost);
    day.key("saved_tokens");
    {
      ObjectWriter saved(out);
      // Unlike the entries of a single request, a reason with 0 tokens is listed here too.
      for (SavedReason reason : {SavedReason::Compression, SavedReason::Images}) {
        saved.number(saved_reason_name(reason), today->saved_tokens[static_cast<std::size_t>(reason)]);
      }
      saved.close();
    }
    day.close();
  }
  top.close();
  return out;
}

}  // namespace kestrane::metrics
