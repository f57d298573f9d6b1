#include "responses/events.hpp"

#include <gtest/gtest.h>

namespace kestrane::responses {
namespace {

// The delta's text is itself "response.completed", so looking for those words anywhere in the data
// would end the stream one event early. The last event uses CRLF line ends and spaces after the
// colons, unlike the first two.
constexpr std::string_view kStream =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":\"r\",\"usage\":null}}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"sequence_number\":1,\"delta\":\"response.completed\"}\n\n"
    "event: response.completed\r\n"
    "data: {\"type\": \"response.completed\", \"sequence_number\": 2, \"response\": {\"id\": \"r\", "
    "\"usage\": {\"input_tokens\": 30, \"input_tokens_details\": {\"cached_tokens\": 20}, "
    "\"output_tokens\": 7, \"output_tokens_details\": {\"reasoning_tokens\": 5}, \"total_tokens\": 37}}}\r\n\r\n";

TEST(EventScanner, UsageAndSequenceWhateverTheChunking) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{17}, kStream.size()}) {
    EventScanner scanner;
    // A piece of 1 splits every CRLF pair, and substr shortens the last piece by itself.
    for (std::size_t at = 0; at < kStream.size(); at += piece) scanner.feed(kStream.substr(at, piece));
    EXPECT_TRUE(scanner.ended()) << piece;
    EXPECT_EQ(scanner.last_sequence(), 2u) << piece;
    // The order is input, output, cached, reasoning; the total of 37 is not kept.
    EXPECT_EQ(scanner.usage(), (ResponsesUsage{30, 7, 20, 5})) << piece;
    EXPECT_EQ(scanner.pending(), 0u);
  }
}

TEST(EventScanner, AStreamCutShortHasNotEnded) {
  EventScanner scanner;
  // The cut leaves 40 bytes of the last event: its 25-byte event line, the CRLF and 13 bytes of
  // data, so no blank line completes it.
  scanner.feed(kStream.substr(0, kStream.find("event: response.completed") + 40));
  EXPECT_FALSE(scanner.ended());
  EXPECT_EQ(scanner.last_sequence(), 1u);
  EXPECT_FALSE(scanner.usage());
  EXPECT_GT(scanner.pending(), 0u);
}

TEST(EventScanner, FailedAndErrorEventsEndTheStream) {
  EventScanner failed;
  failed.feed("data: {\"type\":\"response.failed\",\"sequence_number\":4,\"response\":{\"status\":\"failed\"}}\n\n");
  EXPECT_TRUE(failed.ended());
  EXPECT_FALSE(failed.usage());
  EventScanner error;
  error.feed("event: error\ndata: {\"type\":\"error\",\"code\":\"x\",\"message\":\"m\",\"sequence_number\":9}\n\n");
  EXPECT_TRUE(error.ended());
  EXPECT_EQ(error.last_sequence(), 9u);
  // A writer that puts the type elsewhere than first is read in full.
  EventScanner late;
  late.feed("data: {\"sequence_number\":5,\"response\":{\"usage\":{\"input_tokens\":4,\"output_tokens\":2}},"
            "\"type\":\"response.completed\"}\n\n");
  EXPECT_TRUE(late.ended());
  EXPECT_EQ(late.last_sequence(), 5u);
  EXPECT_EQ(late.usage(), (ResponsesUsage{4, 2, 0, 0}));
}

TEST(PlainBodyUsage, JsonWithAndWithoutUsage) {
  EXPECT_FALSE(plain_body_usage("not json"));
  auto none = plain_body_usage(R"({"error":{"message":"x"}})");
  ASSERT_TRUE(none);
  // The outer optional says the body was JSON, the inner one that it held usage.
  EXPECT_FALSE(*none);
  auto some = plain_body_usage(R"({"usage":{"input_tokens":3,"output_tokens":-1}})");
  ASSERT_TRUE(some && *some);
  // A negative count reads as 0 and does not discard the input count beside it.
  EXPECT_EQ(**some, (ResponsesUsage{3, 0, 0, 0}));
}

}  // namespace
}  // namespace kestrane::responses
