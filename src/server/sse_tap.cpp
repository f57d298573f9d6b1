// The body of a streamed chat reply: relays each chunk as it arrives while
// counting bytes and picking token usage out of the event lines.
#include "server/sse_tap.hpp"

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
}

SseTapStream::~SseTapStream() {
  metrics::registry().stream_closed();
  // A stream that ended normally or broke has its whole time; one the client
  // abandoned is not a measure of the peer.
  if (ended_) metrics::registry().observe(metrics::Path::StreamTotal, Clock::now() - sent_at_);
}

boost::asio::awaitable<http::StreamItem> SseTapStream::next() {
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
  if (!item.ok()) {
    const ClientError& e = item.error();
    log::error(kTarget,
               "{} mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
               "timeout={}): {}",
               local_ ? "Local model stream" : "Stream", model_, seconds_since(started_), bytes_,
               flag(e.is_connect()), flag(e.is_timeout()), error_chain(e));
    stats_->update([](Stats& s) { s.record_stream_mid_error(); });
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
    stats_->update([&](Stats& s) {
      s.add_stream_tokens(local_, model_, usage.prompt_tokens, usage.completion_tokens);
    });
  });
  co_return item;
}

}  // namespace kestrane
