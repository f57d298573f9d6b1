// What one request did: its id on the log lines of its code, and its record.
//
// How the id reaches the log lines. A request's code is a chain of coroutines
// that suspends at every network wait; other requests run on the same thread
// in between, and a resumption may come on another thread. So the current
// request lives in two thread-locals (the trace here, the id in log/) that
// must be right each time the request's code runs, and only then. The chat
// handler's work therefore runs as a coroutine of its own (co_spawn) on an
// executor that wraps the connection's: every function it runs, and each
// resumption of a coroutine is one, is run inside a TraceScope that sets the
// thread-locals and puts back the previous ones when the function returns,
// whether the function ran inline or was queued. Whatever the request's code
// starts on its own executor (a detached probe, the local model client's
// sender) inherits the scope. A streamed reply outlives the handler and is read
// by the connection's coroutine, outside the scope: the SSE tap holds the trace
// and opens the scope around its own lines.
#include "core/request_trace.hpp"

#include "config/config.hpp"
#include "metrics/pricing.hpp"
#include "types/usage.hpp"

#include <algorithm>


#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "guard/guard.hpp"
#include "log/request_id.hpp"
#include "server/app_state.hpp"
#include "core/local_route.hpp"
#include "core/stats.hpp"
#include "types/chat.hpp"
#include "types/pipeline.hpp"

namespace kestrane {

namespace asio = boost::asio;

namespace {

thread_local RequestTrace* current = nullptr;

// The executor `Inner` with `trace` current while each function given to it
// runs. Properties are those of Inner; copies share the trace.
template <class Inner>
class TracedExecutor {
 public:
  TracedExecutor(Inner inner, std::shared_ptr<RequestTrace> trace) noexcept
      : inner_(std::move(inner)), trace_(std::move(trace)) {}

  template <class Property>
  auto query(const Property& p) const
      -> std::enable_if_t<asio::can_query<const Inner&, const Property&>::value,
                          typename asio::query_result<const Inner&, const Property&>::type> {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> std::enable_if_t<asio::can_require<const Inner&, const Property&>::value,
                          TracedExecutor<std::decay_t<
                              typename asio::require_result<const Inner&, const Property&>::type>>> {
    return {asio::require(inner_, p), trace_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<asio::can_prefer<const Inner&, const Property&>::value,
                          TracedExecutor<std::decay_t<
                              typename asio::prefer_result<const Inner&, const Property&>::type>>> {
    return {asio::prefer(inner_, p), trace_};
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute([trace = trace_, f = std::forward<Function>(f)]() mutable {
      TraceScope scope(trace.get());
      std::move(f)();
    });
  }

  friend bool operator==(const TracedExecutor& a, const TracedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.trace_ == b.trace_;
  }
  friend bool operator!=(const TracedExecutor& a, const TracedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class TracedExecutor;

  Inner inner_;
  std::shared_ptr<RequestTrace> trace_;
};

// The connection's executor with the trace. The event loops' own executor
// type is wrapped as itself, small enough to be stored inside an
// any_io_executor without an allocation for each copy.
asio::any_io_executor traced_executor(const asio::any_io_executor& inner,
                                      std::shared_ptr<RequestTrace> trace) {
  using LoopExecutor = asio::io_context::executor_type;
  if (const LoopExecutor* loop = inner.target<LoopExecutor>()) {
    return asio::any_io_executor(TracedExecutor<LoopExecutor>(*loop, std::move(trace)));
  }
  return asio::any_io_executor(TracedExecutor<asio::any_io_executor>(inner, std::move(trace)));
}

// A model name as the record keeps it: at most this many bytes, cut before a
// UTF-8 sequence, so that a client's huge name cannot fill the ring's memory.
constexpr std::size_t kMaxModelBytes = 256;

std::string bounded_model(std::string_view name) {
  if (name.size() <= kMaxModelBytes) return std::string(name);
  std::size_t end = kMaxModelBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

// 499: the client closed the connection before it had the reply.
constexpr int kClientClosed = 499;

// The code that runs now belongs to no request. For the connection's coroutine
// after the request's has handed it the reply (inline, inside the traced
// scope, which puts the earlier values back when it ends).
void leave_trace() {
  current = nullptr;
  log::set_current_request_id({});
}

}  // namespace

RequestTrace::RequestTrace(std::string id, metrics::Api api, std::uint64_t request_bytes,
                           std::shared_ptr<metrics::RecentRequests> ring,
                           std::shared_ptr<StatsCell> stats)
    : id_(std::move(id)), started_(Clock::now()), ring_(std::move(ring)), stats_(std::move(stats)) {
  record_.time = std::chrono::system_clock::now();
  record_.api = api;
  record_.request_bytes = request_bytes;
}

void RequestTrace::publish(int status, std::uint64_t response_bytes,
                           std::optional<Clock::duration> first_byte) {
  if (published_) return;
  published_ = true;
  record_.id = id_;
  record_.status = status;
  record_.response_bytes = response_bytes;
  record_.total = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_);
  if (first_byte) {
    record_.first_byte = std::chrono::duration_cast<std::chrono::microseconds>(*first_byte);
  }
  if (ring_) ring_->add(std::move(record_));
}

RequestTrace* current_trace() { return current; }

TraceScope::TraceScope(RequestTrace* trace)
    : previous_(current), previous_id_(log::current_request_id()) {
  current = trace;
  log::set_current_request_id(trace != nullptr ? std::string_view(trace->id()) : std::string_view());
}

TraceScope::~TraceScope() {
  current = previous_;
  log::set_current_request_id(previous_id_);
}

std::shared_ptr<RequestTrace> start_trace(const AppState& state, const http::Request& request,
                                          metrics::Api api) {
  return std::make_shared<RequestTrace>(log::request_id_or_new(request.header("x-request-id")), api,
                                        request.body.size(), state.recent_requests, state.stats);
}

asio::awaitable<http::Response> run_traced(std::shared_ptr<RequestTrace> trace,
                                           asio::awaitable<http::Response> work, bool record) {
  if (!record) trace->discard();
  asio::any_io_executor executor = traced_executor(co_await asio::this_coro::executor, trace);
  http::Response reply;
  try {
    auto running = asio::co_spawn(executor, std::move(work), asio::use_awaitable);
    reply = co_await std::move(running);
  } catch (...) {
    leave_trace();
    trace->publish(kClientClosed, 0, std::nullopt);
    throw;
  }
  leave_trace();
  // Every reply names the request by the id its log lines carry.
  reply.headers.erase(std::remove_if(reply.headers.begin(), reply.headers.end(),
                                     [](const http::Header& h) { return h.name == std::string_view("x-request-id"); }),
                      reply.headers.end());
  reply.headers.push_back({"x-request-id", trace->id()});
  if (!trace->handed_to_stream()) {
    const bool gone = co_await http::client_gone();
    const auto elapsed = Clock::now() - trace->started();
    trace->publish(gone ? kClientClosed : reply.status, reply.body.size(),
                   reply.stream ? std::nullopt : std::optional<Clock::duration>(elapsed));
  }
  co_return reply;
}

// ---- notes -------------------------------------------------------------------

void trace_chat_request(const ChatCompletionRequest& request, bool bypass) {
  trace_request(request.model, request.stream.value_or(false), bypass);
}

void trace_request(std::string_view model, bool stream, bool bypass) {
  if (current == nullptr) return;
  metrics::RequestRecord& r = current->record();
  r.model = bounded_model(model);
  r.stream = stream;
  r.path = bypass && !r.stream ? metrics::RequestPath::Bypass : metrics::RequestPath::Remote;
}

void trace_path(metrics::RequestPath path) {
  if (current != nullptr) current->record().path = path;
}

void trace_local_plan(const LocalPlan& plan) {
  trace_classification(plan.classification);
  if (plan.kind == LocalPlan::Kind::Local) trace_path(metrics::RequestPath::FastLocal);
  if (current != nullptr) current->record().reason = plan.reason;
}

void trace_classification(const IntentClassification& classification) {
  if (current == nullptr) return;
  metrics::RequestRecord& r = current->record();
  r.intent = std::string(classification.intent.name());
  r.confidence = classification.confidence;
}

void trace_pipeline(const PipelineResult& result) {
  trace_classification(result.classification);
  if (current != nullptr) {
    current->record().images = static_cast<std::uint32_t>(result.image_results.size());
  }
}

// ---- counting ----------------------------------------------------------------

namespace {

// The peer's model and its tokens on the record of `trace`.
void note_answer(RequestTrace* trace, std::string_view model, std::uint64_t prompt,
                 std::uint64_t completion) {
  if (trace == nullptr) return;
  metrics::RequestRecord& r = trace->record();
  if (r.model_used != model) r.model_used = bounded_model(model);
  r.input_tokens = saturating_add(r.input_tokens, prompt);
  r.output_tokens = saturating_add(r.output_tokens, completion);
}

}  // namespace

void count_llm(StatsCell& stats, std::string_view model, std::uint64_t prompt,
               std::uint64_t completion) {
  stats.update([&](Stats& s) { s.record_llm(model, prompt, completion); });
  note_answer(current, model, prompt, completion);
}

void count_remote(StatsCell& stats, std::string_view model, std::uint64_t prompt,
                  std::uint64_t completion) {
  stats.update([&](Stats& s) { s.record_remote(model, prompt, completion); });
  note_answer(current, model, prompt, completion);
}

void count_bypass(StatsCell& stats, std::string_view model, std::uint64_t prompt,
                  std::uint64_t completion) {
  stats.update([&](Stats& s) {
    s.record_bypass(model);
    s.add_bypass_tokens(model, prompt, completion);
  });
  note_answer(current, model, prompt, completion);
  trace_path(metrics::RequestPath::Bypass);
}

void count_local_answer(StatsCell& stats, std::uint64_t estimated_prompt_tokens) {
  stats.update([&](Stats& s) { s.record_local(estimated_prompt_tokens); });
  trace_path(metrics::RequestPath::Local);
}

void count_stream(StatsCell& stats, bool local, std::string_view model) {
  stats.update([&](Stats& s) {
    if (local) {
      s.record_llm_stream(model);
    } else {
      s.record_stream(model);
    }
  });
  note_answer(current, model, 0, 0);
}

void count_stream_tokens(StatsCell& stats, RequestTrace* trace, bool local, std::string_view model,
                         std::uint64_t prompt, std::uint64_t completion) {
  stats.update([&](Stats& s) { s.add_stream_tokens(local, model, prompt, completion); });
  note_answer(trace, model, prompt, completion);
}

void count_cost(StatsCell& stats, const PricingConfig& prices, RequestTrace* trace,
                std::string_view model, const TokenUsage& usage, bool local) {
  std::optional<double> cost;
  std::optional<double> saved;
  if (!prices.models.empty()) {
    const metrics::Pricing pricing(prices);
    if (!local) cost = pricing.cost(model, usage);
    if (local && trace != nullptr) saved = pricing.saved_cost(trace->record().model, usage);
  }
  stats.update([&](Stats& s) { s.record_cost(model, usage, cost, saved); });
  if (trace == nullptr) return;
  // The record's input count is every input token, as /stats counts them;
  // the cache counts say how many of them the remote cache read or wrote.
  metrics::RequestRecord& r = trace->record();
  r.cache_read_tokens = usage.cache_read;
  r.cache_write_tokens = usage.cache_write;
  r.input_includes_cache = true;
  r.cost = cost;
  r.saved_cost = saved;
}

void note_saved_tokens(SavedReason reason, std::uint64_t tokens) {
  if (current == nullptr || tokens == 0 || current->discarded()) return;
  current->record().add_saved_tokens(reason, tokens);
  if (StatsCell* stats = current->stats()) {
    stats->update([&](Stats& s) { s.record_saved_tokens(reason, tokens); });
  }
}

namespace {

// The estimate of a data URL's or payload's image, nullopt when its size
// cannot be read.
std::optional<std::uint64_t> known_image_tokens(std::string_view image, bool base64) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (base64) {
    // The size is read from a data URL; the head of the payload is enough
    // (a JPEG's frame header may sit behind up to 256 KiB of metadata).
    constexpr std::size_t kHead = 350'000;
    std::string url = "data:;base64,";
    url.append(image.substr(0, kHead));
    size = image_dimensions(url);
  } else {
    size = image_dimensions(image);
  }
  if (!size || size->first == 0 || size->second == 0) return std::nullopt;
  const std::uint64_t pixels = std::uint64_t{size->first} * size->second;
  return pixels / kPixelsPerImageToken + (pixels % kPixelsPerImageToken != 0 ? 1 : 0);
}

}  // namespace

void note_image_saving(std::string_view before, std::string_view after, bool base64) {
  if (current == nullptr) return;
  const std::optional<std::uint64_t> was = known_image_tokens(before, base64);
  if (!was) return;
  const std::optional<std::uint64_t> now = known_image_tokens(after, base64);
  if (now && *now < *was) note_saved_tokens(SavedReason::Images, *was - *now);
}

void count_stream_mid_error(StatsCell& stats) {
  stats.update([](Stats& s) { s.record_stream_mid_error(); });
}

void count_egress(StatsCell& stats, const guard::Verdict& verdict) {
  stats.update([&](Stats& s) {
    for (const guard::Finding& f : verdict.findings) {
      s.record_egress_finding(f.rule, guard::action_name(f.action));
    }
    s.record_egress_request(guard::action_name(verdict.action));
  });
  if (current == nullptr) return;
  metrics::RequestRecord& r = current->record();
  for (const guard::Finding& f : verdict.findings) r.add_guard_hit(f.rule);
  if (verdict.action == guard::Action::Local) r.path = metrics::RequestPath::GuardLocal;
  if (verdict.action == guard::Action::Block) r.path = metrics::RequestPath::Refused;
}

}  // namespace kestrane
