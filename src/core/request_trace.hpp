// What one request did, gathered while it runs: its id for the log lines and
// its record for the recent-requests ring. The counting functions below update
// the statistics and the current request's record in one step, so that /stats
// and /requests cannot disagree.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "metrics/recent_requests.hpp"
#include "core/timing.hpp"
#include "types/usage.hpp"

namespace kestrane {

struct AppState;
struct ChatCompletionRequest;
struct IntentClassification;
struct PipelineResult;
struct LocalPlan;
struct PricingConfig;
struct TokenUsage;
class StatsCell;
namespace guard {
struct Verdict;
}

class RequestTrace : public std::enable_shared_from_this<RequestTrace> {
 public:
  // `stats`, when given, is where notes that also count go (note_saved_tokens).
  RequestTrace(std::string id, metrics::Api api, std::uint64_t request_bytes,
               std::shared_ptr<metrics::RecentRequests> ring,
               std::shared_ptr<StatsCell> stats = nullptr);

  const std::string& id() const { return id_; }
  metrics::RequestRecord& record() { return record_; }
  Clock::time_point started() const { return started_; }
  StatsCell* stats() const { return stats_.get(); }

  // A streamed reply takes the record over: the stream's end publishes it,
  // not the end of the handler.
  void hand_to_stream() { streaming_ = true; }
  bool handed_to_stream() const { return streaming_; }

  // The request leaves no record (its reply still carries its id), and what
  // it would save is not counted (a request that only asks for a count).
  void discard() { published_ = discarded_ = true; }
  bool discarded() const { return discarded_; }

  // Completes the record and adds it to the ring; only the first call counts.
  void publish(int status, std::uint64_t response_bytes,
               std::optional<Clock::duration> first_byte);

 private:
  const std::string id_;  // log lines point into it for the whole life of the trace
  metrics::RequestRecord record_;
  Clock::time_point started_;
  std::shared_ptr<metrics::RecentRequests> ring_;
  std::shared_ptr<StatsCell> stats_;
  bool streaming_ = false;
  bool published_ = false;
  bool discarded_ = false;
};

// The trace of the request whose code runs on this thread now, or null.
RequestTrace* current_trace();

// Makes `trace` (may be null) the current one, with its id the current log
// request id, until destroyed; then puts back the ones before.
class TraceScope {
 public:
  explicit TraceScope(RequestTrace* trace);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  RequestTrace* previous_;
  std::string_view previous_id_;
};

// A trace for a request that has just arrived: its id is the client's
// x-request-id when valid, otherwise a fresh one.
std::shared_ptr<RequestTrace> start_trace(const AppState& state, const http::Request& request,
                                          metrics::Api api);

// Runs `work` as a coroutine of its own whose every resumption, on whatever
// thread, has `trace` current (so each of its log lines carries the id), then
// publishes the record with the reply unless a stream took it over (or
// `record` is false). The reply carries the id as x-request-id.
boost::asio::awaitable<http::Response> run_traced(std::shared_ptr<RequestTrace> trace,
                                                  boost::asio::awaitable<http::Response> work,
                                                  bool record = true);

// ---- notes on the current request (no-ops outside a request) ---------------

// The model asked, whether it streams, and the path it takes unless routed
// elsewhere: bypass with the bypass header, otherwise remote.
void trace_chat_request(const ChatCompletionRequest& request, bool bypass);
void trace_request(std::string_view model, bool stream, bool bypass = false);
void trace_path(metrics::RequestPath path);
// The keyword classification, and whether the fast local rule sent the
// request to the local model.
void trace_local_plan(const LocalPlan& plan);
void trace_classification(const IntentClassification& classification);
// The pipeline's classification and the images it processed.
void trace_pipeline(const PipelineResult& result);

// ---- counting: statistics and record in one step ----------------------------

// A plain answer of the local model (Stats::record_llm).
void count_llm(StatsCell& stats, std::string_view model, std::uint64_t prompt,
               std::uint64_t completion);
// A plain answer of the upstream on the routed path (Stats::record_remote).
void count_remote(StatsCell& stats, std::string_view model, std::uint64_t prompt,
                  std::uint64_t completion);
// A bypass forward with its tokens (Stats::record_bypass, add_bypass_tokens).
void count_bypass(StatsCell& stats, std::string_view model, std::uint64_t prompt,
                  std::uint64_t completion);
// The proxy's own local answer with its estimated prompt tokens (Stats::record_local).
void count_local_answer(StatsCell& stats, std::uint64_t estimated_prompt_tokens);
// A stream sent to the local model or the upstream (record_llm_stream, record_stream).
void count_stream(StatsCell& stats, bool local, std::string_view model);
// Usage seen in a stream's events; `trace` is the stream's request (may be null).
void count_stream_tokens(StatsCell& stats, RequestTrace* trace, bool local,
                         std::string_view model, std::uint64_t prompt, std::uint64_t completion);
void count_stream_mid_error(StatsCell& stats);
// The rest of an answer's usage, counted beside its tokens: cache reads and
// writes, what it cost at `prices` (nothing for an unpriced model), and for an
// answer of the local model (`local`) what the requested remote model would
// have cost. `trace` is the request's (may be null).
void count_cost(StatsCell& stats, const PricingConfig& prices, RequestTrace* trace,
                std::string_view model, const TokenUsage& usage, bool local);
// Input tokens (estimated) taken out of the current request before it left,
// on its record and in the statistics (Stats::record_saved_tokens).
void note_saved_tokens(SavedReason reason, std::uint64_t tokens);
// Those of an image sent on in a processed form: its estimate before less its
// estimate after (width × height / 750 each; unknown sizes save nothing).
// `before` and `after` are data URLs, or base64 payloads when `base64`.
void note_image_saving(std::string_view before, std::string_view after, bool base64);
// The egress guard's findings and the action taken (record_egress_finding,
// record_egress_request); keeping the request local or refusing it sets its path.
void count_egress(StatsCell& stats, const guard::Verdict& verdict);

}  // namespace kestrane
