// The one body of every streamed reply: events relayed (or converted) as
// whole events the moment they complete, the client's departure honoured,
// first-byte and total time measured, bytes and tokens counted, the record
// published when the stream ends, and broken streams ended the same way on
// every front.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/background.hpp"
#include "core/sse.hpp"
#include "core/timing.hpp"
#include "http/message.hpp"
#include "types/usage.hpp"

namespace kestrane {

class StatsCell;
class RequestTrace;
class ToolCallSides;

// Token usage seen in a stream.
struct StreamUsage {
  TokenUsage tokens;  // as the provider reported them
  bool seen = false;
  // Every input token, cache reads and writes included, as the statistics count them.
  std::uint64_t input() const { return tokens.all_input(); }
  std::uint64_t output() const { return tokens.output; }
};

// What a front knows of its stream's events.
class StreamEvents {
 public:
  virtual ~StreamEvents() = default;
  // What the client gets before the upstream's first byte (opening events).
  virtual std::string at_start() { return {}; }
  // One whole event as received, blank line included: appends what the
  // client gets for it (the event as received, converted events, or nothing).
  virtual void event(std::string_view event, std::string& out) = 0;
  // The bytes of an event too long to be held, as they come.
  virtual void raw(std::string_view bytes, std::string& out) { out.append(bytes); }
  // Whether the upstream's final event has passed: what follows is relayed,
  // and a cut after it is no failure.
  virtual bool finished() const = 0;
  // The upstream's stream ended cleanly: appends the closing events, if any;
  // false when it ended before its final event (the stream is broken).
  virtual bool end(std::string& out) {
    (void)out;
    return finished();
  }
  // Appends the front's error event for a stream broken before its end.
  virtual void error_event(std::string_view message, std::string& out) = 0;
  virtual StreamUsage usage() const = 0;
  // More fields for the completion log line (" input=1 output=2"), if any.
  virtual std::string summary() const { return {}; }
  // What tells the client the stream is alive while the peer sends nothing:
  // an SSE comment, which every reader skips.
  virtual std::string keepalive() const { return ": keep-alive\n\n"; }
};

struct RelayOptions {
  std::string model;               // the statistics entry and the log lines
  bool local = false;              // the local model's stream counters, else the remote's
  std::string label = "Stream";    // "Stream", "Messages stream", ...
  Clock::time_point sent_at = Clock::now();  // first-byte and total time from here
  PricingConfig prices;            // what the answer cost
  // A local stream: its tool calls are remembered as the local model's.
  std::shared_ptr<ToolCallSides> local_calls;
  // When the client has had nothing for this long, it gets the events'
  // keep-alive (between events only); zero: never.
  std::chrono::seconds keepalive{0};
};

class RelayStream : public http::BodyStream {
 public:
  // The current request's trace (if any) is taken over: the stream's end
  // publishes its record, and its log lines carry its id.
  RelayStream(std::unique_ptr<http::BodyStream> inner, std::unique_ptr<StreamEvents> events,
              std::shared_ptr<StatsCell> stats, RelayOptions options);
  ~RelayStream() override;
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  boost::asio::awaitable<http::StreamItem> next() override;

 private:
  boost::asio::awaitable<http::StreamItem> next_item();
  // The peer's next item, or nullopt when a keep-alive is due first.
  boost::asio::awaitable<std::optional<http::StreamItem>> next_chunk();
  // The item for bytes the client gets now (the end when there are none).
  http::StreamItem deliver(std::string bytes);
  // The break of a stream: the front's error event now, an unclean end next.
  http::StreamItem broken(std::string out, std::string_view message, ClientError cause);
  // The stream's clean end, after `out`.
  http::StreamItem complete(std::string out);
  // Tokens, the break count and the total time, once.
  void settle(bool broke);

  // Shared with a read still pending when the relay ends, which must not
  // outlive it.
  std::shared_ptr<http::BodyStream> inner_;
  std::optional<Background<http::StreamItem>> pending_;
  // The client's last bytes; at first, when the request was sent to the peer.
  Clock::time_point last_sent_;
  std::unique_ptr<StreamEvents> events_;
  std::shared_ptr<StatsCell> stats_;
  RelayOptions options_;
  std::shared_ptr<RequestTrace> trace_;
  SseSplitter splitter_;
  std::optional<ClientError> unclean_end_;  // handed on after the error event
  std::uint64_t bytes_in_ = 0;   // from the upstream
  std::uint64_t bytes_out_ = 0;  // to the client
  std::optional<Clock::duration> first_byte_;  // since the request arrived
  bool opened_ = false;
  bool done_ = false;     // nothing more to send
  bool settled_ = false;
  bool ended_ = false;    // ended, cleanly or broken (not abandoned by the client)
};

}  // namespace kestrane
