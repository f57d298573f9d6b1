// Request and token counters of the proxy, and the /stats document built from them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "types/shard.hpp"
#include "types/usage.hpp"

namespace kestrane {

struct Config;

// Counters of one model name. Tokens include those of plain and streaming requests.
struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
  // Remote prompt cache, as the provider reported it.
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  // What its answers cost at the configured prices; absent while none was priced.
  std::optional<double> cost;
  friend bool operator==(const ModelStats&, const ModelStats&) = default;
};

// Every counter of the proxy since start. Additions saturate at the largest
// value instead of wrapping, so a misbehaving peer cannot turn a total to zero.
// Callers hold the lock of the owning StatsCell copy around each update.
struct Stats {
  // Keyed by the exact bytes of the model name; std::string orders bytes as unsigned.
  std::map<std::string, ModelStats, std::less<>> per_model;
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;
  // Requests meant for the local model that went remote instead, because it
  // could not be reached or their conversation did not fit its context; and
  // those that had to stay on this machine and were refused for that.
  std::uint64_t local_fallback_unreachable = 0;
  std::uint64_t local_fallback_no_fit = 0;
  std::uint64_t local_refused = 0;
  // Egress guard: findings by rule id, then by action name; requests by action name.
  std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>>
      egress_findings;
  std::map<std::string, std::uint64_t, std::less<>> egress_requests;
  // Inline images: processed (cache hits included), their decoded bytes before
  // and after, answers from the cache, and images that could not be processed.
  std::uint64_t images_processed = 0;
  std::uint64_t images_bytes_in = 0;
  std::uint64_t images_bytes_out = 0;
  std::uint64_t images_cache_hits = 0;
  std::uint64_t images_failures = 0;
  // What answers of the local model would have cost at the requested remote
  // model's prices, and the input tokens (estimated) taken out of requests
  // before they left, by reason.
  double saved_cost = 0;
  std::array<std::uint64_t, kSavedReasonCount> saved_tokens{};

  // The model's entry, created at zero the first time a model is named.
  ModelStats& model(std::string_view name);

  void record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_bypass(std::string_view model);
  void record_stream(std::string_view model);
  void record_llm_stream(std::string_view model);

  // Tokens of a bypass forward, after record_bypass.
  void add_bypass_tokens(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  // One answer of the local model on the pipeline's local route, with the
  // request's estimated prompt tokens.
  void record_local(std::uint64_t estimated_prompt_tokens);
  // Usage seen in one event of a local or remote stream.
  void add_stream_tokens(bool local, std::string_view model, std::uint64_t prompt,
                         std::uint64_t completion);
  void record_stream_mid_error();
  enum class LocalMiss { Unreachable, NoFit, Refused };
  void record_local_miss(LocalMiss miss);
  // One secret found on its way out, and the action its rule takes.
  void record_egress_finding(std::string_view rule, std::string_view action);
  // One request with findings, and the action taken on it.
  void record_egress_request(std::string_view action);
  // One inline image that went through processing.
  void record_image(std::uint64_t bytes_in, std::uint64_t bytes_out, bool cache_hit);
  void record_image_failure();
  // The cache counts and the money of one answer of `model`, beside the call
  // that counts its tokens: `cost` when the model is priced, `saved` when a
  // request for a priced remote model was answered on this machine.
  void record_cost(std::string_view model, const TokenUsage& usage, std::optional<double> cost,
                   std::optional<double> saved);
  // Input tokens (estimated) that a request did not send, and why.
  void record_saved_tokens(SavedReason reason, std::uint64_t tokens);

  friend bool operator==(const Stats&, const Stats&) = default;
};

// a + b, or the largest value when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Adds every counter of `part` to `total`, saturating.
void merge_stats(Stats& total, const Stats& part);

// The Stats record, one copy per thread (see shard.hpp), each behind its own
// lock; a read adds the copies up. A lock is held only for the update or the
// read of its copy, never across a wait, and never together with a lock of
// RequestCounter.
class StatsCell {
 public:
  template <class F>
  void update(F&& f) {
    Shard& shard = shards_[shard_index()];
    std::lock_guard lock(shard.mutex);
    std::forward<F>(f)(shard.stats);
  }
  template <class F>
  auto read(F&& f) const {
    const Stats total = snapshot();
    return std::forward<F>(f)(total);
  }
  Stats snapshot() const;

 private:
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    Stats stats;
  };
  std::array<Shard, kShards> shards_;
};

// The accepted-requests counter, one atomic copy per thread.
class RequestCounter {
 public:
  void increment() {
    std::atomic<std::uint64_t>& value = shards_[shard_index()].value;
    std::uint64_t v = value.load(std::memory_order_relaxed);
    while (!value.compare_exchange_weak(v, saturating_add(v, 1), std::memory_order_relaxed)) {
    }
  }
  std::uint64_t get() const {
    std::uint64_t total = 0;
    for (const auto& shard : shards_) total = saturating_add(total, shard.value.load(std::memory_order_relaxed));
    return total;
  }

 private:
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Shard, kShards> shards_;
};

// An amount of money as a JSON number: the shortest text that reads back the same.
void append_amount(std::string& out, double amount);

// The /stats document: compact JSON, members of every object in byte order,
// per_model entries in byte order of the model names.
std::string stats_document(const Config& config, std::uint64_t requests_processed,
                           const Stats& stats);

// Reads the counter, releases its lock, then builds the document under the Stats read lock.
std::string stats_document(const Config& config, const RequestCounter& requests,
                           const StatsCell& stats);

}  // namespace kestrane
