// The body of a streamed Messages reply: the upstream's Messages events relayed
// as received, or a chat stream converted to Messages events; usage counted
// once at the end, and a failure after the start sent as an error event.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "messages/messages.hpp"
#include "core/stats.hpp"
#include "core/timing.hpp"

namespace kestrane {

class MessagesStream : public http::BodyStream {
 public:
  // Without a converter the inner events are Messages events, relayed as
  // received; with one they are chat events, converted. `model` names the
  // statistics entry; `local` picks the llm or the remote stream counters.
  MessagesStream(std::unique_ptr<http::BodyStream> inner,
                 std::optional<messages::StreamConverter> converter, std::string model,
                 std::shared_ptr<StatsCell> stats, bool local, Clock::time_point sent_at);
  ~MessagesStream() override;
  MessagesStream(const MessagesStream&) = delete;
  MessagesStream& operator=(const MessagesStream&) = delete;

  boost::asio::awaitable<http::StreamItem> next() override;

 private:
  // The tokens seen, the end's log line and the time, once.
  void end(bool broken);
  std::string broken_event(std::string_view message);

  std::unique_ptr<http::BodyStream> inner_;
  std::optional<messages::StreamConverter> converter_;
  messages::UsageScanner scanner_;
  std::string model_;
  std::shared_ptr<StatsCell> stats_;
  bool local_;
  Clock::time_point sent_at_;
  std::uint64_t bytes_ = 0;
  bool ended_ = false;
};

}  // namespace kestrane
