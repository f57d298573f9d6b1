// The one stream body.
#include "core/relay_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/local_model.hpp"
#include "core/request_trace.hpp"
#include "core/stats.hpp"
#include "error/client_error.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace kestrane {

namespace {
// Relays an upstream reply to a client that pulls one item at a time. Chunks are cut into whole
// events, handed to the front's event handler, and whatever it appends becomes the next item; when
// the client has waited too long, a keep-alive goes out instead. The end is either clean or
// broken, and both routes settle tokens, cost and total time once, with the destructor covering a
// client that left early. The trace taken over at construction is published only at destruction.
constexpr std::string_view kTarget = "kestrane::server";
const char* flag(bool b) { return b ? "true" : "false"; }
// An item holding an empty optional marks the end of the stream, in what is sent here as in what
// is read from the peer.
http::StreamItem end_item() { return http::StreamItem(std::optional<std::string>()); }

// Taking the pointer by value puts a share of the stream in the coroutine's frame, so a background
// read keeps it alive by itself.
boost::asio::awaitable<http::StreamItem> next_of(std::shared_ptr<http::BodyStream> stream) {
  co_return co_await stream->next();
}
}  // namespace

RelayStream::RelayStream(std::unique_ptr<http::BodyStream> inner,
                         std::unique_ptr<StreamEvents> events, std::shared_ptr<StatsCell> stats,
                         RelayOptions options)
    : inner_(std::move(inner)),
      events_(std::move(events)),
      stats_(std::move(stats)),
      options_(std::move(options)) {
  last_sent_ = options_.sent_at;
  metrics::registry().stream_opened();
  if (RequestTrace* trace = current_trace()) {
    // The shared pointer keeps the trace alive after the request's own scope is gone, until the
    // destructor publishes it.
    trace_ = trace->shared_from_this();
    trace_->hand_to_stream();
  }
}

// settle() does nothing here if complete() or broken() already ran. Both set `ended_`, so a broken
// stream is published with 200 too, and 499 is left for an abandoned one.
RelayStream::~RelayStream() {
  // A client that left before the end: what it was given is counted, 499 recorded.
  settle(false);
  if (trace_) trace_->publish(ended_ ? 200 : 499, bytes_out_, first_byte_);
  metrics::registry().stream_closed();
}

// Callers set `ended_` first, since the total time is observed only when it is true. Without usage
// seen in the stream, neither tokens nor cost are counted.
void RelayStream::settle(bool broke) {
  if (settled_) return;
  settled_ = true;
  StreamUsage usage = events_->usage();
  if (usage.seen) {
    count_stream_tokens(*stats_, trace_.get(), options_.local, options_.model, usage.input(),
                        usage.output());
    count_cost(*stats_, options_.prices, trace_.get(), options_.model, usage.tokens, options_.local);
  }
  if (broke) count_stream_mid_error(*stats_);
  // A stream the client abandoned is no measure of the peer.
  if (ended_) metrics::registry().observe(metrics::Path::StreamTotal, Clock::now() - options_.sent_at);
}

// Empty bytes turn into the end of the stream, so a caller with nothing to send yet must not come
// here. Opening events count as the first byte.
http::StreamItem RelayStream::deliver(std::string bytes) {
  if (bytes.empty()) return end_item();
  if (!first_byte_ && trace_) first_byte_ = Clock::now() - trace_->started();
  bytes_out_ = saturating_add(bytes_out_, bytes.size());
  last_sent_ = Clock::now();
  return http::StreamItem(std::optional<std::string>(std::move(bytes)));
}

// Breaks the stream in two steps: the error event goes out now, and the next call to next() hands
// over `cause`. If there are no bytes to send, the cause is returned at once.
http::StreamItem RelayStream::broken(std::string out, std::string_view message, ClientError cause) {
  events_->error_event(message, out);
  ended_ = true;
  settle(true);
  unclean_end_.emplace(std::move(cause));
  if (out.empty()) {
    done_ = true;
    http::StreamItem item{std::move(*unclean_end_)};
    unclean_end_.reset();
    return item;
  }
  return deliver(std::move(out));
}

// With `out` empty the returned item is itself the end; otherwise the bytes go now and `done_`
// makes the next call return the end. The logged byte count is what the upstream sent.
http::StreamItem RelayStream::complete(std::string out) {
  ended_ = true;
  done_ = true;
  settle(false);
  log::info(kTarget, "{} complete (model={} elapsed={:.1f}s bytes={}{})", options_.label,
            options_.model, seconds_since(options_.sent_at), bytes_in_, events_->summary());
  return deliver(std::move(out));
}

boost::asio::awaitable<http::StreamItem> RelayStream::next() {
  // Checked before `done_` and cleared once moved out, so the cause is handed on a single time and
  // later calls get the plain end.
  if (unclean_end_) {
    done_ = true;
    http::StreamItem item{std::move(*unclean_end_)};
    unclean_end_.reset();
    co_return item;
  }
  if (done_) co_return end_item();
  if (!opened_) {
    opened_ = true;
    std::string start = events_->at_start();
    if (!start.empty()) co_return deliver(std::move(start));
  }
  co_return co_await next_item();
}

// When this returns nullopt, the read stays in `pending_` and the next call resumes waiting for it
// instead of starting a second one. With no keep-alive interval the peer is read directly, without
// a background task.
boost::asio::awaitable<std::optional<http::StreamItem>> RelayStream::next_chunk() {
  if (!pending_) {
    if (options_.keepalive.count() <= 0) {
      http::StreamItem item = co_await inner_->next();
      co_return item;
    }
    pending_.emplace(co_await boost::asio::this_coro::executor, next_of(inner_));
  }
  // Never inside an event: while the bytes of one too long to be held are
  // passing, no keep-alive is due, and the wait is a whole interval.
  const bool passing = splitter_.passing();
  for (;;) {
    const Clock::time_point due = last_sent_ + options_.keepalive;
    // With a 15 s interval and the client's last bytes 4 s ago, the wait is 11 s. An overdue time
    // is raised to zero below, which merely checks whether the read has ended.
    const Clock::duration left = passing ? Clock::duration(options_.keepalive) : due - Clock::now();
    const bool ended = co_await pending_->wait_for(std::max(left, Clock::duration::zero()));
    if (ended) break;
    if (co_await http::client_gone()) {
      // next_item() asks client_gone() again and passes this item on before its error handling, so
      // it is not logged as a disconnect.
      co_return http::StreamItem(ClientError(ClientError::Kind::Other, "the client went away"));
    }
    if (!passing && Clock::now() >= due) co_return std::nullopt;
  }
  std::optional<http::StreamItem> item = pending_->take();
  pending_.reset();
  if (!item) {
    co_return http::StreamItem(ClientError(ClientError::Kind::Other, "the stream's read failed"));
  }
  co_return item;
}

boost::asio::awaitable<http::StreamItem> RelayStream::next_item() {
  // Loops because a chunk may complete no event, or only events the front turns into nothing;
  // returning empty bytes would end the stream.
  for (;;) {
    std::optional<http::StreamItem> next = co_await next_chunk();
    if (!next) {
      std::string alive = events_->keepalive();
      // Counted here and not through deliver(), so a keep-alive does not set the first-byte time.
      bytes_out_ = saturating_add(bytes_out_, alive.size());
      last_sent_ = Clock::now();
      co_return http::StreamItem(std::optional<std::string>(std::move(alive)));
    }
    http::StreamItem item = std::move(*next);
    // A client that went away cancelled the relay: nothing more is sent or logged.
    if (co_await http::client_gone()) co_return item;
    // Read by the connection's coroutine, outside the request's scope.
    TraceScope scope(trace_.get());

    if (!item.ok()) {
      const ClientError& e = item.error();
      if (events_->finished()) {
        // Everything the upstream meant to send has been relayed; what
        // trails its final event goes on as it came.
        std::string out;
        if (splitter_.holding()) events_->raw(splitter_.take_held(), out);
        events_->end(out);
        co_return complete(std::move(out));
      }
      log::error(kTarget,
                 "{} mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
                 "timeout={}): {}",
                 options_.label, options_.model, seconds_since(options_.sent_at), bytes_in_,
                 flag(e.is_connect()), flag(e.is_timeout()), error_chain(e));
      // A partial event is never relayed.
      splitter_.take_held();
      co_return broken({}, "The stream was cut off: " + e.display(), e);
    }

    const std::optional<std::string>& chunk = item.value();
    if (!chunk) {
      std::string out;
      // The stream's end closes an event whose lines all arrived; after the
      // final event, whatever trails it goes on as it came.
      if (splitter_.holding_whole_lines()) events_->event(splitter_.take_held(), out);
      // Asked only after the held event was handed over, because that event may itself be the
      // final one.
      if (splitter_.holding() && events_->finished()) events_->raw(splitter_.take_held(), out);
      const bool cut = splitter_.holding();
      // end() is not called for a cut stream. If it returns false, what whole events gave in `out`
      // is kept and the error event follows it.
      if (cut || !events_->end(out)) {
        log::error(kTarget, "{} ended before its final event (model={} bytes={})", options_.label,
                   options_.model, bytes_in_);
        splitter_.take_held();
        if (cut) out.clear();
        co_return broken(std::move(out), "The upstream's stream ended before its final event",
                         ClientError(ClientError::Kind::Decode,
                                     "the upstream's stream ended before its final event"));
      }
      co_return complete(std::move(out));
    }

    // Must run before `bytes_in_` grows, as zero is what identifies the first non-empty chunk.
    if (bytes_in_ == 0 && !chunk->empty()) {
      metrics::registry().observe(metrics::Path::StreamFirstByte, Clock::now() - options_.sent_at);
    }
    bytes_in_ = saturating_add(bytes_in_, chunk->size());
    // What the peer sent, as for plain answers.
    metrics::registry().relayed(chunk->size());
    std::string out;
    // Both callbacks append to the same `out`, so a chunk that completes two events gives one item
    // with both, in order.
    splitter_.feed(
        *chunk,
        [&](std::string_view event) {
          // The plain text search spares events without tool calls the extraction of their data.
          if (options_.local_calls && event.find("tool_calls") != std::string_view::npos) {
            if (std::optional<std::string> data = sse_data(event)) {
              remember_local_calls(*options_.local_calls, *data);
            }
          }
          events_->event(event, out);
        },
        [&](std::string_view raw) { events_->raw(raw, out); });
    if (!out.empty()) co_return deliver(std::move(out));
  }
}

}  // namespace kestrane
