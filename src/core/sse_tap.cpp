// The body of a streamed chat reply: relays each chunk as it arrives while
// counting bytes and picking token usage out of the event lines.
#include "core/sse_tap.hpp"

#include <boost/asio/this_coro.hpp>

#include "error/client_error.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace kestrane {

namespace {
constexpr std::string_view kTarget = "kestrane::server";
const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

SseTapStream::SseTapStream(std::unique_ptr<http::BodyStream> inner, std::string model,
                           std::shared_ptr<StatsCell> stats, bool local, bool drop_usage_event)
    : inner_(std::move(inner)),
      model_(std::move(model)),
      stats_(std::move(stats)),
      local_(local),
      started_(Clock::now()) {
  if (drop_usage_event) filter_.emplace();
  metrics::registry().stream_opened();
  if (RequestTrace* trace = current_trace()) {
    trace_ = trace->shared_from_this();
    trace_->hand_to_stream();
  }
}

SseTapStream::~SseTapStream() {
  // A client that left before the end: 499, as for a plain reply.
  if (trace_) trace_->publish(ended_ ? 200 : 499, bytes_out_, first_byte_);
  metrics::registry().stream_closed();
  // A stream that ended normally or broke has its whole time; one the client
  // abandoned is not a measure of the peer.
  if (ended_) metrics::registry().observe(metrics::Path::StreamTotal, Clock::now() - sent_at_);
}

boost::asio::awaitable<http::StreamItem> SseTapStream::next() {
  http::StreamItem item = co_await next_filtered();
  if (item.ok() && item.value() && !item.value()->empty()) {
    if (!first_byte_ && trace_) first_byte_ = Clock::now() - trace_->started();
    bytes_out_ = saturating_add(bytes_out_, item.value()->size());
  }
  co_return item;
}

boost::asio::awaitable<http::StreamItem> SseTapStream::next_filtered() {
  if (after_held_) {
    http::StreamItem item = std::move(*after_held_);
    after_held_.reset();
    co_return item;
  }
  for (;;) {
    http::StreamItem item = co_await next_relayed();
    if (!filter_ || !item.ok() || !item.value()) {
      if (filter_ && filter_->holding()) {
        after_held_ = std::move(item);
        co_return http::StreamItem(std::optional<std::string>(filter_->release()));
      }
      co_return item;
    }
    std::string out = filter_->feed(*item.value());
    // Nothing to pass on yet (a held line or a dropped event): wait for more.
    if (!out.empty()) co_return http::StreamItem(std::optional<std::string>(std::move(out)));
  }
}

boost::asio::awaitable<http::StreamItem> SseTapStream::next_relayed() {
  http::StreamItem item = co_await inner_->next();
  // A client that went away cancelled the relay: what arrived or failed since
  // is neither logged nor counted.
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return item;
  // Read by the connection's coroutine, outside the request's scope.
  TraceScope scope(trace_.get());
  if (!item.ok()) {
    const ClientError& e = item.error();
    log::error(kTarget,
               "{} mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
               "timeout={}): {}",
               local_ ? "Local model stream" : "Stream", model_, seconds_since(started_), bytes_,
               flag(e.is_connect()), flag(e.is_timeout()), error_chain(e));
    count_stream_mid_error(*stats_);
    ended_ = true;
    co_return item;
  }
  const std::optional<std::string>& chunk = item.value();
  if (!chunk) {
    log::info(kTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
              seconds_since(started_), bytes_);
    ended_ = true;
    co_return item;
  }
  if (bytes_ == 0 && !chunk->empty()) metrics::registry().observe(metrics::Path::StreamFirstByte, Clock::now() - sent_at_);
  metrics::registry().relayed(chunk->size());
  bytes_ = saturating_add(bytes_, chunk->size());
  scanner_.feed(*chunk, [this](const SseUsage& usage) {
    count_stream_tokens(*stats_, trace_.get(), local_, model_, usage.prompt_tokens,
                        usage.completion_tokens);
  });
  co_return item;
}

}  // namespace kestrane
