// The one stream body over a scripted upstream, with each front's events:
// whole events relayed, usage counted once, and breaks ended the same way.
#include "core/relay_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <functional>

#include "core/stats.hpp"
#include "fronts/chat/chat_events.hpp"
#include "fronts/messages/messages_events.hpp"
#include "fronts/responses/responses_handler.hpp"
#include "log/log.hpp"

namespace kestrane {
namespace {

// Plays a fixed list of body items into a RelayStream and checks what the client would receive,
// how the stream ends and what is counted. The scripted stream hands its items to the relay, the
// relay passes them through the StreamEvents of one front, and drain polls the result on a private
// io_context. run ties these together and returns the bytes, the kind of ending and the
// statistics. A script has to finish with end() or cut(), because the relay keeps asking for items
// until it sees one of them.
class ScriptedStream : public http::BodyStream {
 public:
  explicit ScriptedStream(std::deque<http::StreamItem> items) : items_(std::move(items)) {}
  boost::asio::awaitable<http::StreamItem> next() override {
    // front on an empty deque is undefined behaviour, so a read past the script's last item is not
    // caught here.
    http::StreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<http::StreamItem> items_;
};

http::StreamItem chunk(std::string s) { return std::optional<std::string>(std::move(s)); }
// An item that is ok but holds no string is the normal end of a body.
http::StreamItem end() { return std::optional<std::string>(); }
// A failed item stands for a connection that drops, with the socket error attached as the cause.
http::StreamItem cut() {
  return ClientError(ClientError::Kind::Decode, "error decoding response body",
                     std::make_shared<TextCause>("Io", "connection reset by peer"));
}

// Polls the stream until it ends or fails; returns the relayed items.
std::vector<http::StreamItem> drain(http::BodyStream& stream) {
  boost::asio::io_context ioc;
  // The lambda captures by reference, which holds because ioc.run() below finishes the coroutine
  // before this function returns.
  auto fut = boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<std::vector<http::StreamItem>> {
        std::vector<http::StreamItem> out;
        // The bound keeps a stream that never ends from hanging the test; the last item is then a
        // chunk, and run reports an unclean end.
        for (int i = 0; i < 1000; ++i) {
          http::StreamItem item = co_await stream.next();
          bool last = !item.ok() || !item.value().has_value();
          out.push_back(std::move(item));
          if (last) break;
        }
        co_return out;
      },
      boost::asio::use_future);
  // run has to come before get: no other thread drives the context, so waiting on the future first
  // would block forever. get also rethrows whatever the coroutine threw.
  ioc.run();
  return fut.get();
}

struct Outcome {
  std::string bytes;       // everything the client got
  bool clean_end = false;  // the last item was the end, not a failure
  Stats stats;
};

Outcome run(std::unique_ptr<StreamEvents> events, std::deque<http::StreamItem> items,
            bool local = false) {
  auto stats = std::make_shared<StatsCell>();
  RelayOptions options;
  options.model = "m";
  options.local = local;
  Outcome o;
  {
    // The inner scope destroys the stream before the snapshot is taken, so anything it records on
    // destruction is included.
    RelayStream stream(std::make_unique<ScriptedStream>(std::move(items)), std::move(events), stats,
                       std::move(options));
    auto out = drain(stream);
    // Everything before the last item is a chunk, since drain stops at the first end or failure,
    // so both dereferences hold. The last item is judged separately below.
    for (std::size_t i = 0; i + 1 < out.size(); ++i) o.bytes += *out[i].value();
    o.clean_end = out.back().ok() && !out.back().value().has_value();
  }
  o.stats = stats->snapshot();
  return o;
}

TEST(RelayStreamTest, ChatEventsRelayedWholeUsageCountedOnceAndCompletionLogged) {
  std::deque<http::StreamItem> items;
  // The break falls inside the name prompt_tokens, so the usage can be read only after the two
  // chunks are joined.
  items.push_back(chunk("data: {\"choices\":[]}\n\ndata: {\"usage\":{\"prompt_tok"));
  items.push_back(chunk("ens\":12,\"completion_tokens\":0}}\n\n"));
  items.push_back(chunk("data:{\"usage\":{\"prompt_tokens\":13,\"completion_tokens\":2}}\n\n"));
  items.push_back(chunk("data: [DONE]\n\n"));
  items.push_back(end());
  // The capture must exist before the run for the completion line to land in it.
  log::Capture capture;
  Outcome o = run(chat_stream_events(false), std::move(items));
  const std::string all =
      "data: {\"choices\":[]}\n\ndata: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":0}}\n\n"
      "data:{\"usage\":{\"prompt_tokens\":13,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n";
  EXPECT_EQ(o.bytes, all);
  EXPECT_TRUE(o.clean_end);
  // Usage is cumulative, and read without the space after "data:" too.
  EXPECT_EQ(o.stats.remote_stream_input_tokens, 13u);
  EXPECT_EQ(o.stats.remote_stream_output_tokens, 2u);
  EXPECT_EQ(o.stats.per_model.at("m"), (ModelStats{0, 13, 2, 0, 0, 0, std::nullopt}));
  auto info = capture.messages(log::Level::Info, "kestrane::server");
  ASSERT_EQ(info.size(), 1u);
  // Expects the elapsed time to print as 0.0s, so the run has to be quick; bytes is the size of
  // what was relayed.
  EXPECT_EQ(info[0], "Stream complete (model=m elapsed=0.0s bytes=" + std::to_string(all.size()) + ")");
}

TEST(RelayStreamTest, UsageEventAskedForByTheProxyIsCountedButNotRelayed) {
  const std::string usage = "data:{\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}\n\n";
  for (const bool drop : {true, false}) {
    std::deque<http::StreamItem> items;
    // Twenty bytes end just after the opening quote of "usage", so the event cannot be recognised
    // from its first part.
    items.push_back(chunk("data: {\"choices\":[{\"delta\":{}}]}\n\n" + usage.substr(0, 20)));
    items.push_back(chunk(usage.substr(20)));
    // The text after [DONE] has no closing blank line and must still be relayed when the stream
    // ends.
    items.push_back(chunk("data: [DONE]\n\ndata: tail"));
    items.push_back(end());
    Outcome o = run(chat_stream_events(drop), std::move(items));
    const std::string kept = "data: {\"choices\":[{\"delta\":{}}]}\n\n";
    const std::string rest = "data: [DONE]\n\ndata: tail";
    EXPECT_EQ(o.bytes, drop ? kept + rest : kept + usage + rest) << drop;
    EXPECT_TRUE(o.clean_end);
    EXPECT_EQ(o.stats.remote_stream_input_tokens, 5u);
    EXPECT_EQ(o.stats.remote_stream_output_tokens, 6u);
  }
}

TEST(RelayStreamTest, LocalStreamCountsLlmTokensAndItsLastLinesCloseAtTheEnd) {
  std::deque<http::StreamItem> items;
  // One complete line, but no blank line to close the event: its usage must still be counted at
  // the end.
  items.push_back(chunk("data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n"));
  items.push_back(end());
  Outcome o = run(chat_stream_events(false), std::move(items), true);
  EXPECT_TRUE(o.clean_end);
  EXPECT_EQ(o.stats.llm_stream_input_tokens, 3u);
  EXPECT_EQ(o.stats.llm_stream_output_tokens, 4u);
  EXPECT_EQ(o.stats.remote_stream_input_tokens, 0u);
}

// Each front's stream broken in the middle of an event, and cut after its
// final event: whole events, then the front's error event, then an unclean
// end; a cut after the final event is a clean end.
TEST(RelayStreamTest, BrokenStreamsEndTheSameWayOnEveryFront) {
  struct Case {
    std::string name;
    // A factory rather than an object, because each run takes ownership of its events and every
    // case is run three times.
    std::function<std::unique_ptr<StreamEvents>()> events;
    std::string whole;     // events before the break
    std::string partial;   // the event the break cuts
    std::string final_event;
    std::string error_starts;  // how the front's error event begins
  };
  const std::vector<Case> cases = {
      {"chat", [] { return chat_stream_events(false); },
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", "data: {\"choices\":[{\"del",
       "data: [DONE]\n\n", "data: {\"error\":{\"message\":\"The stream was cut off"},
      {"messages", [] { return messages_relay_events(); },
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0}\n\n",
       "event: content_block_delta\ndata: {\"type\":\"content_blo",
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       "event: error\ndata: {\"type\":\"error\""},
      {"responses", [] { return responses_relay_events(); },
       "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"sequence_number\":3}\n\n",
       "event: response.output_text.delta\ndata: {\"type\":\"resp",
       "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":4,"
       "\"response\":{\"usage\":{\"input_tokens\":7,\"output_tokens\":8}}}\n\n",
       "event: error\ndata: {\"code\":\"stream_error\""},
  };
  for (const Case& c : cases) {
    auto events = c.events;
    {
      std::deque<http::StreamItem> items;
      // The partial event arrives in the same chunk as the whole ones, so the relay has to split
      // the chunk and hold the rest back.
      items.push_back(chunk(c.whole + c.partial));
      items.push_back(cut());
      log::Capture capture;
      Outcome o = run(events(), std::move(items));
      EXPECT_FALSE(o.clean_end) << c.name;
      // substr throws when its start lies beyond the string, so too short an output stops the test
      // here first.
      ASSERT_GE(o.bytes.size(), c.whole.size()) << c.name;
      EXPECT_EQ(o.bytes.substr(0, c.whole.size()), c.whole) << c.name;
      // The error event must begin exactly where the whole events stop, which leaves no room for a
      // piece of the cut one.
      EXPECT_EQ(o.bytes.substr(c.whole.size(), c.error_starts.size()), c.error_starts) << c.name;
      EXPECT_TRUE(o.bytes.ends_with("\n\n")) << c.name;
      // The search starts after the whole events because each partial is also a prefix of its own
      // whole text and would be found there.
      EXPECT_EQ(o.bytes.find(c.partial, c.whole.size()), std::string::npos) << c.name;
      EXPECT_EQ(o.stats.stream_mid_errors, 1u) << c.name;
      EXPECT_EQ(capture.messages(log::Level::Error, "kestrane::server").size(), 1u) << c.name;
    }
    {
      // The same break with the upstream's clean close: the same end.
      std::deque<http::StreamItem> items;
      items.push_back(chunk(c.whole + c.partial));
      // A clean close does not excuse a half-written event; it still counts as one mid-stream
      // error.
      items.push_back(end());
      Outcome o = run(events(), std::move(items));
      EXPECT_FALSE(o.clean_end) << c.name;
      EXPECT_EQ(o.bytes.find(c.partial, c.whole.size()), std::string::npos) << c.name;
      EXPECT_EQ(o.stats.stream_mid_errors, 1u) << c.name;
    }
    {
      std::deque<http::StreamItem> items;
      items.push_back(chunk(c.whole + c.final_event));
      // The front's final event has already been relayed, so the failure that follows adds no
      // error event, no count and no error log.
      items.push_back(cut());
      log::Capture capture;
      Outcome o = run(events(), std::move(items));
      EXPECT_TRUE(o.clean_end) << c.name;
      EXPECT_EQ(o.bytes, c.whole + c.final_event) << c.name;
      EXPECT_EQ(o.stats.stream_mid_errors, 0u) << c.name;
      EXPECT_TRUE(capture.messages(log::Level::Error, "kestrane::server").empty()) << c.name;
    }
  }
}

TEST(RelayStreamTest, UsageSeenBeforeABreakIsCounted) {
  std::deque<http::StreamItem> items;
  items.push_back(chunk(
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9,"
      "\"output_tokens\":1}}}\n\n"));
  // No message_stop came before the cut, so the end is unclean, yet the 9 input tokens and 1
  // output token already read stay counted.
  items.push_back(cut());
  Outcome o = run(messages_relay_events(), std::move(items));
  EXPECT_FALSE(o.clean_end);
  EXPECT_EQ(o.stats.remote_stream_input_tokens, 9u);
  EXPECT_EQ(o.stats.remote_stream_output_tokens, 1u);
}

TEST(RelayStreamTest, TranslatedStreamCutAfterItsLastChatEventEndsCleanly) {
  std::deque<http::StreamItem> items;
  items.push_back(chunk("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"},\"finish_reason\":\"stop\"}]}\n\n"
                        "data: [DONE]\n\n"));
  items.push_back(cut());
  // The upstream speaks chat events and the client gets messages events, so the clean end has to
  // show as a translated message_stop. Having seen [DONE], the relay must not turn the cut into an
  // error event.
  Outcome o = run(messages_converted_events(messages::StreamConverter("claude-x", 5), false), std::move(items));
  EXPECT_TRUE(o.clean_end);
  EXPECT_NE(o.bytes.find("event: message_stop"), std::string::npos);
  EXPECT_EQ(o.bytes.find("event: error"), std::string::npos);
}

}  // namespace
}  // namespace kestrane
