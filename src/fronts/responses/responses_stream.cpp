// The two event streams of the Responses front: the remote stream relayed, and
// the local model's chat stream converted.
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "error/client_error.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "responses/answer.hpp"
#include "responses/events.hpp"
#include "fronts/responses/responses_handler.hpp"

namespace kestrane {

namespace {

// Produces the event streams a client reads chunk by chunk through next(). One class relays the
// remote stream in whole lines while a scanner watches the same bytes for the final event and the
// usage. The other cuts a local chat stream into lines and feeds the data lines to a converter
// that writes Responses events. Both turn a stream that breaks or stops early into an error event
// and count it in the shared stats, and both report themselves opened on construction and closed
// on destruction.
constexpr std::string_view kTarget = "kestrane::server";

http::StreamItem chunk_item(std::string bytes) {
  return http::StreamItem(std::optional<std::string>(std::move(bytes)));
}
// An item without a string marks the end of the stream, unlike a chunk that holds an empty string.
http::StreamItem end_item() { return http::StreamItem(std::optional<std::string>()); }

boost::asio::awaitable<bool> cancelled() {
  // The cancellation state belongs to the whole chain of awaiting coroutines, so this helper sees
  // a cancellation aimed at the next() that awaits it.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Passes the remote stream on without rewriting it. The scanner sees each chunk as soon as it
// arrives, while the client may get the last part of it later, so the scanner can be ahead of what
// has been sent.
class RelayStream : public http::BodyStream {
 public:
  RelayStream(std::unique_ptr<http::BodyStream> inner, std::string model,
              std::shared_ptr<StatsCell> stats, Clock::time_point sent_at)
      : inner_(std::move(inner)), model_(std::move(model)), stats_(std::move(stats)),
        started_(Clock::now()), sent_at_(sent_at) {
    metrics::registry().stream_opened();
  }
  ~RelayStream() override {
    metrics::registry().stream_closed();
    // The total time is recorded only for a stream that reached its end or was closed with an
    // error. One dropped earlier, as when the client leaves, would distort the figure.
    if (done_) metrics::registry().observe(metrics::Path::StreamTotal, Clock::now() - sent_at_);
  }

  boost::asio::awaitable<http::StreamItem> next() override {
    // After the end or an error event, later calls return the end item without touching the inner
    // stream again.
    if (done_) co_return end_item();
    for (;;) {
      http::StreamItem item = co_await inner_->next();
      // Cancellation is checked before the error, so a read cut short by a departing client is not
      // logged or counted as an upstream failure.
      if (co_await cancelled()) co_return item;
      if (!item.ok()) {
        log::error(kTarget, "Responses stream mid-response disconnect (model={} elapsed={:.1f}s bytes={}): {}",
                   model_, seconds_since(started_), bytes_, error_chain(item.error()));
        co_return chunk_item(broken("The upstream stream broke: " + item.error().display()));
      }
      if (!item.value()) {
        // A body that closes cleanly is still incomplete unless the scanner has seen the final
        // event.
        if (!scanner_.ended()) {
          // A line left unfinished never completes; the client gets the error instead.
          held_.clear();
          log::error(kTarget, "Responses stream ended before its final event (model={} bytes={})",
                     model_, bytes_);
          co_return chunk_item(broken("The upstream stream ended before the response was complete"));
        }
        done_ = true;
        log_complete();
        // The final event has been seen, so a last line without a line feed is sent as it is.
        // Since done_ is already set, the next call gives the end item.
        if (!held_.empty()) co_return chunk_item(std::move(held_));
        co_return end_item();
      }
      const std::string& chunk = *item.value();
      // bytes_ is still zero only until the first chunk with content, so the time to first byte is
      // taken once and empty chunks do not trigger it.
      if (bytes_ == 0 && !chunk.empty()) {
        metrics::registry().observe(metrics::Path::StreamFirstByte, Clock::now() - sent_at_);
      }
      bytes_ += chunk.size();
      scanner_.feed(chunk);
      count_usage();
      // Whole lines go on at once; the unfinished tail waits for its line feed.
      held_.append(chunk);
      std::size_t cut = held_.rfind('\n');
      // With no line feed yet the loop reads on, but a line that reaches kMaxEventLine is passed
      // on in pieces so that held_ does not keep growing.
      if (cut == std::string::npos && held_.size() < responses::kMaxEventLine) continue;
      // With held_ as "data: a\ndata: b", the last line feed is at 7, so 8 bytes go out and "data:
      // b" stays for the next chunk.
      std::size_t keep_from = cut == std::string::npos ? held_.size() : cut + 1;
      std::string out = held_.substr(0, keep_from);
      held_.erase(0, keep_from);
      at_event_end_ = out.size() >= 2 ? out.ends_with("\n\n") : (at_event_end_ && out == "\n");
      metrics::registry().relayed(out.size());
      co_return chunk_item(std::move(out));
    }
  }

 private:
  // The error event that ends a stream broken before its final event.
  std::string broken(const std::string& message) {
    done_ = true;
    stats_->update([](Stats& s) { s.record_stream_mid_error(); });
    // After a final event the client already has its outcome, so no error event may follow it.
    if (scanner_.ended()) return {};
    std::string out = at_event_end_ ? std::string() : std::string("\n");
    // The error event continues the numbering the client has seen: after sequence 41 it carries
    // 42. A stream that broke before any number starts at 0.
    std::uint64_t sequence = scanner_.last_sequence() ? *scanner_.last_sequence() + 1 : 0;
    out += responses::error_event(sequence, "stream_error", message);
    return out;
  }

  void count_usage() {
    // This runs for every chunk, and the scanner keeps its usage once found, so the flag prevents
    // the same tokens from being added again.
    if (counted_ || !scanner_.usage()) return;
    counted_ = true;
    const responses::ResponsesUsage& u = *scanner_.usage();
    stats_->update([&](Stats& s) { s.add_stream_tokens(false, model_, u.input_tokens, u.output_tokens); });
  }

  void log_complete() {
    responses::ResponsesUsage u = scanner_.usage().value_or(responses::ResponsesUsage{});
    log::info(kTarget,
              "Responses stream complete (model={} elapsed={:.1f}s bytes={} input={} output={} "
              "cached={} reasoning={})",
              model_, seconds_since(started_), bytes_, u.input_tokens, u.output_tokens,
              u.cached_tokens, u.reasoning_tokens);
  }

  std::unique_ptr<http::BodyStream> inner_;
  std::string model_;
  std::shared_ptr<StatsCell> stats_;
  // Set when this object is built and used for the elapsed times in the log; the metrics measure
  // from sent_at_, which the caller supplies.
  Clock::time_point started_;
  Clock::time_point sent_at_;
  responses::EventScanner scanner_;
  std::string held_;
  std::uint64_t bytes_ = 0;
  bool at_event_end_ = true;
  bool counted_ = false;
  bool done_ = false;
};

// Rebuilds chat chunks as Responses events. Network chunks need not match lines, so pending_
// carries an unfinished line from one read to the next, and one call may return the events of
// several lines.
class LocalStream : public http::BodyStream {
 public:
  LocalStream(std::unique_ptr<http::BodyStream> inner, std::string model,
              std::shared_ptr<StatsCell> stats, std::string response_id)
      : inner_(std::move(inner)), model_(model), stats_(std::move(stats)), started_(Clock::now()),
        converter_(responses::ResponseIdentity{
            std::move(response_id), std::move(model),
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count()}) {
    metrics::registry().stream_opened();
  }
  ~LocalStream() override { metrics::registry().stream_closed(); }

  boost::asio::awaitable<http::StreamItem> next() override {
    // The opening events go out before the first read, so the client gets them even while the
    // model is still silent.
    if (!started_events_) {
      started_events_ = true;
      co_return chunk_item(converter_.start());
    }
    if (converter_.finished()) co_return end_item();
    for (;;) {
      http::StreamItem item = co_await inner_->next();
      if (co_await cancelled()) co_return item;
      if (!item.ok()) {
        log::error(kTarget, "Local LLM Responses stream broke (model={} elapsed={:.1f}s): {}",
                   model_, seconds_since(started_), error_chain(item.error()));
        stats_->update([](Stats& s) { s.record_stream_mid_error(); });
        co_return chunk_item(converter_.fail("The local model's stream broke: " + item.error().display()));
      }
      if (!item.value()) {
        std::string out;
        // The body may end without a last line feed, so what is left counts as a line; it may
        // itself be the [DONE] that finishes the answer.
        if (!pending_.empty()) out += line(pending_);
        if (!converter_.finished()) {
          // A finish reason shows that the answer is whole even when [DONE] never came. Without
          // one the text may be cut off, so the client gets a failure rather than a short answer
          // that looks complete.
          if (converter_.saw_finish_reason()) {
            out += finish();
          } else {
            stats_->update([](Stats& s) { s.record_stream_mid_error(); });
            out += converter_.fail("The local model's stream ended before its answer was complete");
          }
        }
        co_return chunk_item(std::move(out));
      }
      std::string out;
      std::string_view chunk = *item.value();
      while (!chunk.empty()) {
        std::size_t lf = chunk.find('\n');
        // For "ta: x\n\nda" with "da" pending, the first pass completes "data: x", the second
        // handles the empty line, and the last "da" waits here.
        if (lf == std::string_view::npos) {
          pending_.append(chunk);
          break;
        }
        pending_.append(chunk.substr(0, lf));
        chunk.remove_prefix(lf + 1);
        out += line(pending_);
        pending_.clear();
      }
      // Lines that yield no events, such as blank ones, lead to another read instead of an empty
      // chunk.
      if (!out.empty()) co_return chunk_item(std::move(out));
    }
  }

 private:
  std::string line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Other event stream fields, comments and blank lines carry nothing for the converter and are
    // dropped.
    if (text.substr(0, 5) != "data:") return {};
    text.remove_prefix(5);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text == "[DONE]") return finish();
    return converter_.feed(text);
  }

  std::string finish() {
    // Both a [DONE] line and the end of the body lead here, so a finished converter must add
    // neither events nor tokens a second time.
    if (converter_.finished()) return {};
    std::string out = converter_.finish();
    responses::ResponsesUsage u = converter_.usage().value_or(responses::ResponsesUsage{});
    if (converter_.usage()) {
      stats_->update([&](Stats& s) { s.add_stream_tokens(true, model_, u.input_tokens, u.output_tokens); });
    }
    log::info(kTarget, "Local LLM Responses stream complete (model={} elapsed={:.1f}s input={} output={})",
              model_, seconds_since(started_), u.input_tokens, u.output_tokens);
    return out;
  }

  std::unique_ptr<http::BodyStream> inner_;
  std::string model_;
  std::shared_ptr<StatsCell> stats_;
  Clock::time_point started_;
  responses::StreamConverter converter_;
  std::string pending_;
  bool started_events_ = false;
};

}  // namespace

std::unique_ptr<http::BodyStream> make_relay_stream(std::unique_ptr<http::BodyStream> inner,
                                                    std::string model,
                                                    std::shared_ptr<StatsCell> stats,
                                                    Clock::time_point sent_at) {
  return std::make_unique<RelayStream>(std::move(inner), std::move(model), std::move(stats), sent_at);
}

std::unique_ptr<http::BodyStream> make_local_stream(std::unique_ptr<http::BodyStream> inner,
                                                    std::string model,
                                                    std::shared_ptr<StatsCell> stats,
                                                    std::string response_id) {
  return std::make_unique<LocalStream>(std::move(inner), std::move(model), std::move(stats),
                                       std::move(response_id));
}

}  // namespace kestrane
