// The body of a streamed Messages reply, relayed or converted.
#include "fronts/messages/messages_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include "error/client_error.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace kestrane {

namespace {
constexpr std::string_view kTarget = "kestrane::server";

// A stream item holds an optional string: one that is set carries bytes to send, and the empty one
// built by end_item() marks the end of the body.
http::StreamItem chunk_item(std::string bytes) {
  return http::StreamItem(std::optional<std::string>(std::move(bytes)));
}
http::StreamItem end_item() { return http::StreamItem(std::optional<std::string>()); }
}  // namespace

// The constructor and destructor report the stream as opened and closed, so the two calls balance
// even when the stream is destroyed before its end.
MessagesStream::MessagesStream(std::unique_ptr<http::BodyStream> inner,
                               std::optional<messages::StreamConverter> converter,
                               std::string model, std::shared_ptr<StatsCell> stats, bool local,
                               Clock::time_point sent_at)
    : inner_(std::move(inner)),
      converter_(std::move(converter)),
      model_(std::move(model)),
      stats_(std::move(stats)),
      local_(local),
      sent_at_(sent_at) {
  metrics::registry().stream_opened();
}

MessagesStream::~MessagesStream() { metrics::registry().stream_closed(); }

// Builds the event that tells the client of a failure. In relay mode the result is empty when the
// upstream's own error event has already passed through, so callers must treat an empty string as
// nothing to send.
std::string MessagesStream::broken_event(std::string_view message) {
  if (converter_) return converter_->fail(message);
  // An upstream that sent its own error event has said why already.
  if (scanner_.saw_error()) return {};
  return messages::sse_event("error", messages::error_body("api_error", message));
}

// Settles the statistics once: ended_ turns a second call into a no-op, so tokens are not added
// twice. A broken stream still has its tokens counted when usage was seen, but it gets no
// completion line.
void MessagesStream::end(bool broken) {
  if (ended_) return;
  ended_ = true;
  // The scanner is fed only in relay mode, so with a converter the usage has to come from the
  // converter.
  const messages::MessagesUsage& usage = converter_ ? converter_->usage() : scanner_.usage();
  const bool counted = converter_ ? converter_->saw_usage() : scanner_.saw_usage();
  stats_->update([&](Stats& s) {
    if (counted) s.add_stream_tokens(local_, model_, usage.total_input(), usage.output_tokens);
    if (broken) s.record_stream_mid_error();
  });
  metrics::registry().observe(metrics::Path::StreamTotal, Clock::now() - sent_at_);
  if (!broken) {
    log::info(kTarget, "Messages stream complete (model={} elapsed={:.1f}s bytes={})", model_,
              seconds_since(sent_at_), bytes_);
  }
}

// Loops because a chunk may convert to no output; reading goes on until there are bytes to send or
// the stream ends.
boost::asio::awaitable<http::StreamItem> MessagesStream::next() {
  for (;;) {
    // A closing event goes out as an ordinary chunk after end() has run, so the call after it
    // lands here and gives the end marker.
    if (ended_) co_return end_item();
    http::StreamItem item = co_await inner_->next();
    // A client that went away cancelled the relay: nothing more is sent or counted.
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    // Tested before the item's own error, since otherwise a client's departure would be logged and
    // counted as an upstream disconnect.
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return item;

    if (!item.ok()) {
      const ClientError& e = item.error();
      log::error(kTarget, "Messages stream mid-response disconnect (model={} elapsed={:.1f}s bytes={}): {}",
                 model_, seconds_since(sent_at_), bytes_, error_chain(e));
      std::string event = broken_event("The stream was cut off: " + e.display());
      end(true);
      if (event.empty()) co_return end_item();
      co_return chunk_item(std::move(event));
    }
    const std::optional<std::string>& chunk = item.value();
    if (!chunk) {
      std::string out;
      bool broken = false;
      if (converter_) {
        // A converted stream is whole if its end was seen or the converter had already finished;
        // otherwise fail() writes the closing events instead of finish().
        broken = !converter_->saw_end() && !converter_->finished();
        out = broken ? converter_->fail("The model's stream ended before its last event")
                     : converter_->finish();
      } else if (!scanner_.saw_stop() && !scanner_.saw_error()) {
        broken = true;
        out = broken_event("The upstream's stream ended before message_stop");
      }
      if (broken) log::error(kTarget, "Messages stream ended early (model={} bytes={})", model_, bytes_);
      end(broken);
      if (out.empty()) co_return end_item();
      co_return chunk_item(std::move(out));
    }
    // Runs once, at the first chunk with data, because bytes_ is still 0 only until the addition
    // below.
    if (bytes_ == 0 && !chunk->empty()) {
      metrics::registry().observe(metrics::Path::StreamFirstByte, Clock::now() - sent_at_);
    }
    // bytes_ counts what came from upstream, while relayed() below counts what is sent on; the two
    // differ when a converter is in use.
    bytes_ = saturating_add(bytes_, chunk->size());
    std::string out;
    if (converter_) {
      out = converter_->feed(*chunk);
      // The model reported an error inside its stream: the error event ends it.
      if (converter_->finished()) end(true);
    } else {
      scanner_.feed(*chunk);
      out = *chunk;
    }
    metrics::registry().relayed(out.size());
    // Output converted together with an error is still delivered here, although end() has already
    // run.
    if (!out.empty()) co_return chunk_item(std::move(out));
  }
}

}  // namespace kestrane
