// SseTapStream over a scripted inner stream: relay, usage, end and mid-stream errors.
#include "core/sse_tap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>

#include "log/log.hpp"

namespace kestrane {
namespace {

// Runs SseTapStream over an inner stream that plays back a fixed queue of items, then checks what
// was relayed, what was added to the shared StatsCell and what was logged. Each test builds a
// script from chunk(), end() or a ClientError and hands it to the tap. drain() then polls the tap
// on an io_context of its own until the end or an error comes out. A script therefore has to
// finish with one of those two. Tests that look at the log create the Capture before draining.
class ScriptedStream : public http::BodyStream {
 public:
  explicit ScriptedStream(std::deque<http::StreamItem> items) : items_(std::move(items)) {}
  boost::asio::awaitable<http::StreamItem> next() override {
    // The queue must not be empty here, since front() on an empty deque is undefined. Polling past
    // the end or error item is not allowed.
    http::StreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<http::StreamItem> items_;
};

// An item is a chunk, an end or an error. The end is an optional without a value, so an empty
// string would still count as a chunk.
http::StreamItem chunk(std::string s) { return std::optional<std::string>(std::move(s)); }
http::StreamItem end() { return std::optional<std::string>(); }

// Polls the tap until it ends or fails; returns the relayed items.
std::vector<http::StreamItem> drain(SseTapStream& tap) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<std::vector<http::StreamItem>> {
        std::vector<http::StreamItem> out;
        for (;;) {
          http::StreamItem item = co_await tap.next();
          // Worked out before the item is moved away on the next line. value() is reached only
          // when ok() holds, and the closing item is still stored, so the result has one entry
          // more than the relayed chunks.
          bool last = !item.ok() || !item.value().has_value();
          out.push_back(std::move(item));
          if (last) break;
        }
        co_return out;
      },
      boost::asio::use_future);
  // The coroutine runs inside this call, on this thread. Calling get() first would block forever,
  // because nothing else drives the io_context.
  ioc.run();
  return fut.get();
}

TEST(SseTapStreamTest, RelaysChunksUnchangedCountsUsageAndLogsCompletion) {
  auto stats = std::make_shared<StatsCell>();
  std::deque<http::StreamItem> items;
  // The cut falls inside the key "prompt_tokens", so the 12 is counted only if the tap joins lines
  // across chunks.
  items.push_back(chunk("data: {\"choices\":[]}\n\ndata: {\"usage\":{\"prompt_tok"));
  items.push_back(chunk("ens\":12,\"completion_tokens\":0}}\n\n"));
  // Zero usage is relayed like other data but is not a usable usage line, so it adds nothing.
  items.push_back(chunk("data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n\n"));
  items.push_back(chunk("data: [DONE]\n\n"));
  items.push_back(end());
  log::Capture capture;
  SseTapStream tap(std::make_unique<ScriptedStream>(std::move(items)), "remote-m", stats, false);
  auto out = drain(tap);
  ASSERT_EQ(out.size(), 5u);
  std::string relayed;
  // Stops before the last entry, the end item, which has no string to dereference.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) relayed += *out[i].value();
  EXPECT_EQ(relayed,
            "data: {\"choices\":[]}\n\ndata: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":0}}\n\n"
            "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(tap.bytes(), relayed.size());
  Stats s = stats->snapshot();
  EXPECT_EQ(s.remote_stream_input_tokens, 12u);
  EXPECT_EQ(s.remote_stream_output_tokens, 0u);
  EXPECT_EQ(s.llm_stream_input_tokens, 0u);
  // The 12 input tokens are the only change: the tap adds tokens but leaves the request counters,
  // including stream requests, to others.
  EXPECT_EQ(s.per_model.at("remote-m"), (ModelStats{0, 12, 0, 0, 0, 0, std::nullopt}));
  auto info = capture.messages(log::Level::Info, "kestrane::server");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], "Stream complete (model=remote-m elapsed=0.0s bytes=" +
                         std::to_string(relayed.size()) + ")");
}

TEST(SseTapStreamTest, UsageEventAskedForByTheProxyIsCountedButNotRelayed) {
  const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}\n\n";
  for (const bool drop : {true, false}) {
    auto stats = std::make_shared<StatsCell>();
    std::deque<http::StreamItem> items;
    // The first 20 bytes of the event end right after the empty "choices" array and its comma, so
    // the tap cannot yet tell whether to drop it.
    items.push_back(chunk("data: {\"choices\":[{\"delta\":{}}]}\n\n" + usage.substr(0, 20)));
    items.push_back(chunk(usage.substr(20)));
    // The last line has no line feed, so with dropping on it is held and must still come out
    // before the end.
    items.push_back(chunk("data: [DONE]\n\ndata: tail"));
    items.push_back(end());
    log::Capture capture;
    SseTapStream tap(std::make_unique<ScriptedStream>(std::move(items)), "m", stats, false, drop);
    auto out = drain(tap);
    std::string relayed;
    for (std::size_t i = 0; i + 1 < out.size(); ++i) relayed += *out[i].value();
    ASSERT_TRUE(out.back().ok());
    EXPECT_FALSE(out.back().value().has_value());
    const std::string all = "data: {\"choices\":[{\"delta\":{}}]}\n\n" + usage + "data: [DONE]\n\ndata: tail";
    EXPECT_EQ(relayed, drop ? "data: {\"choices\":[{\"delta\":{}}]}\n\ndata: [DONE]\n\ndata: tail" : all) << drop;
    // bytes() counts what the inner stream delivered, including the dropped event, so it is the
    // same in both rounds.
    EXPECT_EQ(tap.bytes(), all.size());
    EXPECT_EQ(stats->snapshot().remote_stream_input_tokens, 5u);
    EXPECT_EQ(stats->snapshot().remote_stream_output_tokens, 6u);
    EXPECT_EQ(capture.messages(log::Level::Info, "kestrane::server").size(), 1u);
  }
}

TEST(SseTapStreamTest, HeldLineIsHandedOnBeforeAMidStreamError) {
  auto stats = std::make_shared<StatsCell>();
  std::deque<http::StreamItem> items;
  items.push_back(chunk("data: {\"choices\":[]}\n\ndata: {\"cho"));
  items.push_back(ClientError(ClientError::Kind::Decode, "error decoding response body"));
  SseTapStream tap(std::make_unique<ScriptedStream>(std::move(items)), "m", stats, false, true);
  auto out = drain(tap);
  // Two scripted items become three: the complete event, the held partial line, and then the
  // error. The received bytes have to go out first because polling stops at the error.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(*out[0].value(), "data: {\"choices\":[]}\n\n");
  EXPECT_EQ(*out[1].value(), "data: {\"cho");
  ASSERT_FALSE(out[2].ok());
  EXPECT_EQ(stats->snapshot().stream_mid_errors, 1u);
}

TEST(SseTapStreamTest, LocalTapCountsLlmStreamTokens) {
  auto stats = std::make_shared<StatsCell>();
  std::deque<http::StreamItem> items;
  // One line feed is enough for counting; the scanner works on lines and does not wait for the
  // blank line that ends an event.
  items.push_back(chunk("data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n"));
  items.push_back(end());
  // The last argument sends the tokens to the llm stream counters instead of the remote ones.
  SseTapStream tap(std::make_unique<ScriptedStream>(std::move(items)), "local-m", stats, true);
  drain(tap);
  Stats s = stats->snapshot();
  EXPECT_EQ(s.llm_stream_input_tokens, 3u);
  EXPECT_EQ(s.llm_stream_output_tokens, 4u);
  EXPECT_EQ(s.remote_stream_input_tokens, 0u);
  EXPECT_EQ(s.per_model.at("local-m"), (ModelStats{0, 3, 4, 0, 0, 0, std::nullopt}));
}

TEST(SseTapStreamTest, MidStreamErrorIsLoggedCountedAndHandedOn) {
  auto stats = std::make_shared<StatsCell>();
  auto cause = std::make_shared<TextCause>("Io", "connection reset by peer");
  std::deque<http::StreamItem> items;
  items.push_back(chunk("data: {\"choices\":[]}\n\n"));
  items.push_back(ClientError(ClientError::Kind::Decode, "error decoding response body", cause));
  log::Capture capture;
  SseTapStream tap(std::make_unique<ScriptedStream>(std::move(items)), "m", stats, false);
  auto out = drain(tap);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_FALSE(out[1].ok());
  // The error handed on shows only its own message; the cause is appended in the log line alone.
  EXPECT_EQ(out[1].error().display(), "error decoding response body");
  EXPECT_EQ(stats->snapshot().stream_mid_errors, 1u);
  auto errors = capture.messages(log::Level::Error, "kestrane::server");
  ASSERT_EQ(errors.size(), 1u);
  // The 22 bytes are the first chunk: 20 characters and two line feeds. The elapsed time rounds to
  // 0.0s because the scripted stream does not wait.
  EXPECT_EQ(errors[0],
            "Stream mid-response disconnect (model=m elapsed=0.0s bytes=22 connect=false "
            "timeout=false): error decoding response body → connection reset by peer");
  // A stream that fails must not also be logged as complete.
  EXPECT_TRUE(capture.messages(log::Level::Info, "kestrane::server").empty());
}

}  // namespace
}  // namespace kestrane
