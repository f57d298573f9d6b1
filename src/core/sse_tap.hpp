// The body of a streamed chat reply: relays each chunk as it arrives while
// counting bytes and picking token usage out of the event lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "core/request_trace.hpp"
#include "core/sse_scanner.hpp"
#include "core/stats.hpp"
#include "core/timing.hpp"

namespace kestrane {

class SseTapStream : public http::BodyStream {
 public:
  // `model` names the statistics entry and the log lines; `local` chooses the
  // llm or the remote stream counters. With `drop_usage_event` (the proxy, not
  // the client, asked for usage) the usage-only event is counted but not relayed.
  // The current request's trace (if any) is taken over: the stream's end
  // publishes its record, and its log lines carry its id.
  SseTapStream(std::unique_ptr<http::BodyStream> inner, std::string model,
               std::shared_ptr<StatsCell> stats, bool local, bool drop_usage_event = false);
  ~SseTapStream() override;
  SseTapStream(const SseTapStream&) = delete;
  SseTapStream& operator=(const SseTapStream&) = delete;

  // The inner stream's next item, unchanged (but for a dropped usage-only
  // event and a held unfinished line). Chunks are scanned on the way;
  // the end logs the completion line; an error logs the mid-stream line,
  // counts it once and is handed on so the client's response ends abruptly.
  boost::asio::awaitable<http::StreamItem> next() override;

  std::uint64_t bytes() const { return bytes_; }
  // When the request was sent: the time to first byte and the whole stream's
  // time are measured from there (default: construction).
  void measure_from(Clock::time_point sent_at) { sent_at_ = sent_at; }

 private:
  // The relayed item less a dropped usage event.
  boost::asio::awaitable<http::StreamItem> next_filtered();
  // The inner stream's next item with its side effects (bytes, usage, log lines).
  boost::asio::awaitable<http::StreamItem> next_relayed();

  std::unique_ptr<http::BodyStream> inner_;
  SseLineScanner scanner_;
  std::optional<UsageEventFilter> filter_;
  // The end or error met while a line was still held: handed on after it.
  std::optional<http::StreamItem> after_held_;
  std::string model_;
  std::shared_ptr<StatsCell> stats_;
  bool local_;
  Clock::time_point started_;
  Clock::time_point sent_at_ = started_;
  std::uint64_t bytes_ = 0;
  std::uint64_t bytes_out_ = 0;  // what the client was given
  std::optional<Clock::duration> first_byte_;  // since the request arrived
  std::shared_ptr<RequestTrace> trace_;
  bool ended_ = false;
};

}  // namespace kestrane
