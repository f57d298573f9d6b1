// Process-wide measurements: histograms, answer classes, bytes and outcomes.
#include "metrics/metrics.hpp"

#include <algorithm>

namespace kestrane::metrics {

// Turns enum values and status codes into label names and array indices, and implements the
// latency histograms that the registry keeps per thread. An observation lands in one bucket of the
// calling thread's shard; a read takes a snapshot of the same histogram in every shard and adds
// them up. The loads are relaxed and not taken at one instant, so a total read during updates may
// miss some of them. The name functions return a fixed text for values outside their range instead
// of failing.
std::string_view path_name(Path path) {
  switch (path) {
    case Path::Local: return "local";
    case Path::Remote: return "remote";
    case Path::Bypass: return "bypass";
    case Path::StreamFirstByte: return "stream_first_byte";
    case Path::StreamTotal: return "stream_total";
  }
  return "unknown";
}

std::string_view api_name(Api api) {
  switch (api) {
    case Api::Chat: return "chat";
    case Api::Messages: return "messages";
    case Api::Responses: return "responses";
  }
  return "chat";
}

std::string_view peer_name(Peer peer) {
  switch (peer) {
    case Peer::Upstream: return "upstream";
    case Peer::Local: return "local";
  }
  return "unknown";
}

// Integer division gives the index, so 404 lands in 4 ("4xx"), while 99 and 600 both land in 0.
// The result is below kStatusClassCount, which lets callers index the counter arrays unchecked.
std::size_t status_class_index(int status) {
  if (status < 100 || status > 599) return 0;
  return static_cast<std::size_t>(status / 100);
}

std::string_view status_class_name(std::size_t index) {
  static constexpr std::string_view names[kStatusClassCount] = {"other", "1xx", "2xx",
                                                                 "3xx",   "4xx", "5xx"};
  return index < kStatusClassCount ? names[index] : "other";
}

std::string_view classifier_outcome_name(ClassifierOutcome outcome) {
  switch (outcome) {
    case ClassifierOutcome::Model: return "model";
    case ClassifierOutcome::Fallback: return "fallback";
  }
  return "unknown";
}

void Histogram::observe(std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The first bound not below the time makes the bounds inclusive: 0.003 s goes to index 2
  // (0.005), and above 30 s the end iterator gives 14, the +Inf bucket.
  const auto bound = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds);
  const auto index = static_cast<std::size_t>(bound - kLatencyBounds.begin());
  buckets_[index].fetch_add(1, std::memory_order_relaxed);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // A negative duration adds 0, since the unsigned cast would turn it into a huge sum.
  sum_micros_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0)),
                        std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot out;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    out.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    // Derived from the loaded buckets, so count matches them even while other threads observe.
    out.count += out.buckets[i];
  }
  out.sum_seconds = static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6;
  return out;
}

namespace {

void add_to(Histogram::Snapshot& total, const Histogram::Snapshot& part) {
  for (std::size_t i = 0; i < total.buckets.size(); ++i) total.buckets[i] += part.buckets[i];
  total.count += part.count;
  total.sum_seconds += part.sum_seconds;
}

// Indexed by the RequestPath value, so a reordered entry would mislabel the counts.
constexpr std::string_view kRoutedPathNames[kRoutedPathCount] = {
    "remote", "bypass", "local", "fast_local", "remote_fallback", "guard_local", "refused"};

}  // namespace

std::string_view routed_path_name(std::size_t path) {
  return path < kRoutedPathCount ? kRoutedPathNames[path] : std::string_view("unknown");
}

Histogram::Snapshot Registry::latency(Path path) const {
  Histogram::Snapshot total;
  for (const auto& s : shards_) add_to(total, s.latency[static_cast<std::size_t>(path)].snapshot());
  return total;
}

Histogram::Snapshot Registry::finished_total(std::size_t path, bool stream) const {
  Histogram::Snapshot total;
  for (const auto& s : shards_) add_to(total, s.finished_total[path][stream ? 1 : 0].snapshot());
  return total;
}

Histogram::Snapshot Registry::finished_first_byte(std::size_t path, bool stream) const {
  Histogram::Snapshot total;
  for (const auto& s : shards_) add_to(total, s.finished_first_byte[path][stream ? 1 : 0].snapshot());
  return total;
}

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace kestrane::metrics
