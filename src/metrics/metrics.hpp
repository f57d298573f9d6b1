// Process-wide measurements beside the /stats counters: latency histograms per
// path, answers by status class, relayed bytes, open streams and classifier
// outcomes. Every update is a few relaxed atomic additions to the calling
// thread's copy, safe from any thread; nothing here takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "types/shard.hpp"

namespace kestrane::metrics {

// The timed paths of a chat request.
enum class Path : std::uint8_t {
  Local,            // plain answer of the local model (fast route)
  Remote,           // plain upstream forward of the normal path
  Bypass,           // plain upstream forward asked for by the bypass header
  StreamFirstByte,  // from sending a streamed request to its first relayed chunk
  StreamTotal,      // from sending a streamed request to its end
};
inline constexpr std::size_t kPathCount = 5;
std::string_view path_name(Path path);

// Who answered.
enum class Peer : std::uint8_t { Upstream, Local };
inline constexpr std::size_t kPeerCount = 2;
std::string_view peer_name(Peer peer);

// Status classes "1xx" to "5xx"; index 0 holds anything outside 100-599.
inline constexpr std::size_t kStatusClassCount = 6;
std::size_t status_class_index(int status);
std::string_view status_class_name(std::size_t index);

enum class ClassifierOutcome : std::uint8_t { Model, Fallback };
inline constexpr std::size_t kClassifierOutcomeCount = 2;
std::string_view classifier_outcome_name(ClassifierOutcome outcome);

// The API a request came in by.
enum class Api : std::uint8_t { Chat, Messages, Responses };
inline constexpr std::size_t kApiCount = 3;
std::string_view api_name(Api api);

// The paths a request can take, by their names in /requests, /metrics and the
// dashboard: "remote", "bypass", "local", "fast_local", "remote_fallback",
// "guard_local", "refused" (RequestPath in recent_requests.hpp, same order).
inline constexpr std::size_t kRoutedPathCount = 7;
std::string_view routed_path_name(std::size_t path);

// Upper bounds of the latency buckets, in seconds; the last bucket is +Inf.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0};

// A cumulative-on-read histogram: one counter per bucket plus the sum in
// microseconds.
class Histogram {
 public:
  void observe(std::chrono::nanoseconds elapsed);

  struct Snapshot {
    std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};  // not cumulative
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_micros_{0};
};

// The figures, one copy per thread (see shard.hpp): an update touches only the
// calling thread's copy, a read adds the copies up.
class Registry {
 public:
  void observe(Path path, std::chrono::nanoseconds elapsed) {
    shard().latency[static_cast<std::size_t>(path)].observe(elapsed);
  }
  void answered(Peer peer, int status) {
    add(shard().answers[static_cast<std::size_t>(peer)][status_class_index(status)], 1);
  }
  // Request bytes sent to the upstream or the local model.
  void sent(std::uint64_t bytes) { add(shard().bytes_sent, bytes); }
  // Answer bytes relayed back to the client.
  void relayed(std::uint64_t bytes) { add(shard().bytes_relayed, bytes); }
  void stream_opened() { shard().open_streams.fetch_add(1, std::memory_order_relaxed); }
  void stream_closed() { shard().open_streams.fetch_sub(1, std::memory_order_relaxed); }
  void classified(ClassifierOutcome outcome) {
    add(shard().classifier[static_cast<std::size_t>(outcome)], 1);
  }
  // A chat request refused before it reached a path (400, 413, 415, 422).
  void refused(int status) { add(shard().refused[status_class_index(status)], 1); }
  // One request accepted by an API front.
  void accepted(Api api) { add(shard().accepted[static_cast<std::size_t>(api)], 1); }
  // A call to a peer that got no answer at all (connect, time-out, transfer).
  void failed(Peer peer) { add(shard().failures[static_cast<std::size_t>(peer)], 1); }
  // One finished request of a front by its path (index of RequestPath) and
  // whether it streamed: its count, its whole time and, when a byte of the
  // reply went out, its time to that byte.
  void finished(Api api, std::size_t path, bool stream, std::chrono::nanoseconds total,
                std::optional<std::chrono::nanoseconds> first_byte) {
    Shard& s = shard();
    add(s.finished[static_cast<std::size_t>(api)][path][stream ? 1 : 0], 1);
    s.finished_total[path][stream ? 1 : 0].observe(total);
    if (first_byte) s.finished_first_byte[path][stream ? 1 : 0].observe(*first_byte);
  }

  // One plain answer of a peer: its latency, status class and the bytes each way.
  void answer(Path path, Peer peer, int status, std::chrono::nanoseconds elapsed,
              std::uint64_t request_bytes, std::uint64_t answer_bytes) {
    observe(path, elapsed);
    answered(peer, status);
    sent(request_bytes);
    relayed(answer_bytes);
  }

  Histogram::Snapshot latency(Path path) const;
  std::uint64_t answers(Peer peer, std::size_t status_class) const {
    return sum([&](const Shard& s) -> const auto& {
      return s.answers[static_cast<std::size_t>(peer)][status_class];
    });
  }
  std::uint64_t bytes_sent() const {
    return sum([](const Shard& s) -> const auto& { return s.bytes_sent; });
  }
  std::uint64_t bytes_relayed() const {
    return sum([](const Shard& s) -> const auto& { return s.bytes_relayed; });
  }
  std::int64_t open_streams() const {
    // A stream may open on one thread and close on another: only the sum counts.
    return sum<std::int64_t>([](const Shard& s) -> const auto& { return s.open_streams; });
  }
  std::uint64_t classifier(ClassifierOutcome outcome) const {
    return sum([&](const Shard& s) -> const auto& { return s.classifier[static_cast<std::size_t>(outcome)]; });
  }
  std::uint64_t refused(std::size_t status_class) const {
    return sum([&](const Shard& s) -> const auto& { return s.refused[status_class]; });
  }
  std::uint64_t accepted(Api api) const {
    return sum([&](const Shard& s) -> const auto& { return s.accepted[static_cast<std::size_t>(api)]; });
  }
  std::uint64_t finished(Api api, std::size_t path, bool stream) const {
    return sum([&](const Shard& s) -> const auto& {
      return s.finished[static_cast<std::size_t>(api)][path][stream ? 1 : 0];
    });
  }
  Histogram::Snapshot finished_total(std::size_t path, bool stream) const;
  Histogram::Snapshot finished_first_byte(std::size_t path, bool stream) const;
  std::uint64_t failures(Peer peer) const {
    return sum([&](const Shard& s) -> const auto& { return s.failures[static_cast<std::size_t>(peer)]; });
  }

 private:
  struct alignas(64) Shard {
    std::array<Histogram, kPathCount> latency;
    std::array<std::array<std::atomic<std::uint64_t>, kStatusClassCount>, kPeerCount> answers{};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_relayed{0};
    std::atomic<std::int64_t> open_streams{0};
    std::array<std::atomic<std::uint64_t>, kClassifierOutcomeCount> classifier{};
    std::array<std::atomic<std::uint64_t>, kStatusClassCount> refused{};
    std::array<std::atomic<std::uint64_t>, kPeerCount> failures{};
    std::array<std::atomic<std::uint64_t>, kApiCount> accepted{};
    std::array<std::array<std::array<std::atomic<std::uint64_t>, 2>, kRoutedPathCount>, kApiCount> finished{};
    std::array<std::array<Histogram, 2>, kRoutedPathCount> finished_total;
    std::array<std::array<Histogram, 2>, kRoutedPathCount> finished_first_byte;
  };

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  Shard& shard() { return shards_[shard_index()]; }
  // The sum over the copies of the counter `pick` selects.
  template <class T = std::uint64_t, class Pick>
  T sum(Pick pick) const {
    T total = 0;
    for (const auto& s : shards_) total += pick(s).load(std::memory_order_relaxed);
    return total;
  }

  std::array<Shard, kShards> shards_;
};

// The registry of this process. Counters, like the Prometheus convention,
// start at zero with the process and only grow.
Registry& registry();

}  // namespace kestrane::metrics
