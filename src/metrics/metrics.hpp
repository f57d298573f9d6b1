// Process-wide measurements beside the /stats counters: latency histograms per
// path, answers by status class, relayed bytes, open streams and classifier
// outcomes. Every update is a few relaxed atomic additions, safe from any
// thread; nothing here takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

class Registry {
 public:
  void observe(Path path, std::chrono::nanoseconds elapsed) {
    latency_[static_cast<std::size_t>(path)].observe(elapsed);
  }
  void answered(Peer peer, int status) {
    add(answers_[static_cast<std::size_t>(peer)][status_class_index(status)], 1);
  }
  // Request bytes sent to the upstream or the local model.
  void sent(std::uint64_t bytes) { add(bytes_sent_, bytes); }
  // Answer bytes relayed back to the client.
  void relayed(std::uint64_t bytes) { add(bytes_relayed_, bytes); }
  void stream_opened() { open_streams_.fetch_add(1, std::memory_order_relaxed); }
  void stream_closed() { open_streams_.fetch_sub(1, std::memory_order_relaxed); }
  void classified(ClassifierOutcome outcome) {
    add(classifier_[static_cast<std::size_t>(outcome)], 1);
  }
  // A chat request refused before it reached a path (400, 413, 415, 422).
  void refused(int status) { add(refused_[status_class_index(status)], 1); }
  // A call to a peer that got no answer at all (connect, time-out, transfer).
  void failed(Peer peer) { add(failures_[static_cast<std::size_t>(peer)], 1); }

  // One plain answer of a peer: its latency, status class and the bytes each way.
  void answer(Path path, Peer peer, int status, std::chrono::nanoseconds elapsed,
              std::uint64_t request_bytes, std::uint64_t answer_bytes) {
    observe(path, elapsed);
    answered(peer, status);
    sent(request_bytes);
    relayed(answer_bytes);
  }

  Histogram::Snapshot latency(Path path) const {
    return latency_[static_cast<std::size_t>(path)].snapshot();
  }
  std::uint64_t answers(Peer peer, std::size_t status_class) const {
    return answers_[static_cast<std::size_t>(peer)][status_class].load(std::memory_order_relaxed);
  }
  std::uint64_t bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_relayed() const { return bytes_relayed_.load(std::memory_order_relaxed); }
  std::int64_t open_streams() const { return open_streams_.load(std::memory_order_relaxed); }
  std::uint64_t classifier(ClassifierOutcome outcome) const {
    return classifier_[static_cast<std::size_t>(outcome)].load(std::memory_order_relaxed);
  }
  std::uint64_t refused(std::size_t status_class) const {
    return refused_[status_class].load(std::memory_order_relaxed);
  }
  std::uint64_t failures(Peer peer) const {
    return failures_[static_cast<std::size_t>(peer)].load(std::memory_order_relaxed);
  }

 private:
  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }

  std::array<Histogram, kPathCount> latency_;
  std::array<std::array<std::atomic<std::uint64_t>, kStatusClassCount>, kPeerCount> answers_{};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> bytes_relayed_{0};
  std::atomic<std::int64_t> open_streams_{0};
  std::array<std::atomic<std::uint64_t>, kClassifierOutcomeCount> classifier_{};
  std::array<std::atomic<std::uint64_t>, kStatusClassCount> refused_{};
  std::array<std::atomic<std::uint64_t>, kPeerCount> failures_{};
};

// The registry of this process. Counters, like the Prometheus convention,
// start at zero with the process and only grow.
Registry& registry();

}  // namespace kestrane::metrics
