// The recent-requests ring: what each of the last N requests did (where it
// went, why, how long, how many tokens), and a per-minute summary of the last
// hour for the dashboard's charts. Never a message text or a credential.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.hpp"
#include "types/usage.hpp"

namespace kestrane::metrics {


// Where a request was answered.
enum class RequestPath : std::uint8_t {
  Remote,          // the upstream, after routing
  Bypass,          // the upstream, asked for by the bypass header
  Local,           // the local model (or the proxy's local answer), after routing
  FastLocal,       // the local model, by the fast routing rule
  RemoteFallback,  // the upstream, after the local model could not answer
  GuardLocal,      // the local model, because the egress guard kept the request here
  Refused,         // answered by the proxy with a refusal
};
inline constexpr std::size_t kRequestPathCount = 7;
std::string_view request_path_name(RequestPath path);
// Local, FastLocal and GuardLocal: tokens that stayed on the machine.
bool stays_local(RequestPath path);

// Findings of one egress guard rule in a request.
struct GuardHits {
  std::string rule;
  std::uint32_t count = 0;
  friend bool operator==(const GuardHits&, const GuardHits&) = default;
};

struct RequestRecord {
  std::string id;
  std::chrono::system_clock::time_point time;  // when the request arrived
  Api api = Api::Chat;
  RequestPath path = RequestPath::Remote;
  bool stream = false;
  std::string intent;  // empty when not classified
  std::optional<float> confidence;
  std::string model;       // as the client asked
  std::string model_used;  // as sent to the peer that answered; empty when none did
  int status = 0;
  // From arrival to the first byte of the reply (the whole reply unless it
  // streams; absent for a stream that relayed nothing) and to its end.
  std::optional<std::chrono::microseconds> first_byte;
  std::chrono::microseconds total{0};
  // As the provider reported them: see input_includes_cache.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  // OpenAI style (input counts the cached tokens) or Anthropic style (input
  // counts neither cache reads nor writes).
  bool input_includes_cache = true;
  // At the configured prices: what the answer cost, when its model is priced;
  // for an answer of the local model, what the requested remote model would
  // have charged, when that one is priced.
  std::optional<double> cost;
  std::optional<double> saved_cost;
  // Input tokens (estimated) taken out before the request left, by reason.
  std::array<std::uint64_t, kSavedReasonCount> saved_tokens{};
  std::uint64_t request_bytes = 0;   // the client's request body
  std::uint64_t response_bytes = 0;  // the reply body the client got
  std::vector<GuardHits> guard;      // by rule id
  std::uint32_t images = 0;          // images processed
  // Why the request went where it went: the class or rule and its evidence.
  std::string reason;

  // Adds one finding of `rule`.
  void add_guard_hit(std::string_view rule);
  // The four token counts and their style.
  void set_usage(const TokenUsage& usage);
  TokenUsage usage() const;
  void add_saved_tokens(SavedReason reason, std::uint64_t tokens);
};

// One minute of the last hour.
struct MinuteSummary {
  std::int64_t minute = 0;  // minutes since 1970-01-01 UTC
  std::array<std::uint64_t, kRequestPathCount> requests{};
  std::uint64_t local_tokens = 0;
  std::uint64_t remote_tokens = 0;
  // Input of the requests answered remotely, all of it and the part read
  // from the remote prompt cache.
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_cache_read_tokens = 0;
  double cost = 0;
  double saved_cost = 0;
  // Time to first byte of the answered (not refused) requests; absent without any.
  std::optional<double> p50_ms;
  std::optional<double> p99_ms;
};

// The money of the current UTC day: what answers cost, what answers of the
// local model saved, and the input tokens (estimated) kept from leaving.
struct DaySummary {
  std::int64_t day = 0;  // days since 1970-01-01 UTC
  double cost = 0;
  double saved_cost = 0;
  std::array<std::uint64_t, kSavedReasonCount> saved_tokens{};
  friend bool operator==(const DaySummary&, const DaySummary&) = default;
};

// Latency buckets of the minute summaries: bucket i holds times up to
// kLatencyBase * kLatencyGrowth^i milliseconds; the last one holds the rest.
inline constexpr std::size_t kMinuteLatencyBuckets = 72;
inline constexpr double kLatencyBaseMs = 0.5;
inline constexpr double kLatencyGrowth = 1.25;

// The ring and the minute summaries behind one short lock: an add is a move
// into a preallocated slot and a few additions; the replaced record is freed
// after the lock is released.
class RecentRequests {
 public:
  // Keeps the last `capacity` records (none for 0); the minute summaries are
  // kept whatever the capacity.
  explicit RecentRequests(std::size_t capacity);

  void add(RequestRecord record);
  // At most `limit` records, newest first.
  std::vector<RequestRecord> newest(std::size_t limit) const;
  // The minutes with requests among the `count` (at most 60) minutes up to
  // and including the one of `now`, oldest first.
  std::vector<MinuteSummary> minutes(std::chrono::system_clock::time_point now,
                                     std::size_t count) const;
  // The day of `now` so far (all zero when nothing was recorded on it).
  DaySummary today(std::chrono::system_clock::time_point now) const;
  std::size_t capacity() const { return ring_.size(); }

  static constexpr std::size_t kMinutesKept = 60;

 private:
  struct MinuteSlot {
    std::int64_t minute = -1;
    std::array<std::uint64_t, kRequestPathCount> requests{};
    std::uint64_t local_tokens = 0;
    std::uint64_t remote_tokens = 0;
    std::uint64_t remote_input_tokens = 0;
    std::uint64_t remote_cache_read_tokens = 0;
    double cost = 0;
    double saved_cost = 0;
    std::array<std::uint32_t, kMinuteLatencyBuckets + 1> latency{};
  };

  mutable std::mutex mutex_;
  std::vector<RequestRecord> ring_;
  std::size_t next_ = 0;   // the slot the next record takes
  std::size_t count_ = 0;  // records kept, at most ring_.size()
  std::array<MinuteSlot, kMinutesKept> minutes_{};
  DaySummary day_{-1};
};

// The latency bucket of a time to first byte.
std::size_t latency_bucket(std::chrono::microseconds elapsed);
// The q-quantile (0 < q <= 1) of a bucket histogram, interpolated inside its
// bucket; absent when the histogram is empty.
std::optional<double> latency_quantile(const std::uint32_t* buckets, std::size_t count, double q);

// {"requests":[...]} with every object's members in byte order; with
// `minutes`, also "minutes":[...] (see MinuteSummary); with `today`, also
// "today":{"cost":..,"day":"2026-12-17","saved_cost":..,"saved_tokens":{..}}.
std::string requests_document(const std::vector<RequestRecord>& records,
                              const std::optional<std::vector<MinuteSummary>>& minutes,
                              const std::optional<DaySummary>& today = std::nullopt);

// "2026-12-17T02:40:00.123Z"
std::string rfc3339_millis(std::chrono::system_clock::time_point time);

}  // namespace kestrane::metrics
