// The usage objects of the three APIs read into one record, by every reader
// that meets them: the chat reply scanner, the generic reader, the Responses
// body and event readers, the Messages answer and stream readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/codec.hpp"
#include "json/usage_scan.hpp"
#include "messages/messages.hpp"
#include "responses/events.hpp"

namespace kestrane {
namespace {

// The style says what the input count means. Included: cached tokens are already part of it.
// Excluded: cache reads and writes are counted beside it and have to be added to get the whole
// prompt.
constexpr auto kIncluded = UsageStyle::CacheIncluded;
constexpr auto kExcluded = UsageStyle::CacheExcluded;

// One usage object with the record it must give. The members of expected are, in order, input,
// output, cache reads, cache writes and style.
struct Shape {
  const char* name;
  const char* usage;  // the usage object
  TokenUsage expected;
  // With the cache included this is the input count itself. With it excluded it is the sum: 12 +
  // 24000 + 3000 = 27012.
  std::uint64_t all_input;
  // Input not served from or written to the cache. Included: 2006 - 1920 = 86, and 0 when more is
  // cached than the prompt holds, as with 5 and 8, since the unsigned difference would wrap.
  // Excluded: the input count as it stands.
  std::uint64_t fresh_input;
};

const std::vector<Shape>& chat_shapes() {
  // Details may come before the counts, be null or be missing. The last two read as 0 cached
  // tokens.
  static const std::vector<Shape> shapes{
      {"chat without details", R"({"prompt_tokens":120,"completion_tokens":30,"total_tokens":150})",
       {120, 30, 0, 0, kIncluded}, 120, 120},
      {"chat with cached tokens",
       R"({"prompt_tokens":2006,"completion_tokens":300,"prompt_tokens_details":{"cached_tokens":1920,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}})",
       {2006, 300, 1920, 0, kIncluded}, 2006, 86},
      {"chat details before the counts",
       R"({"prompt_tokens_details":{"cached_tokens":64},"prompt_tokens":100,"completion_tokens":1})",
       {100, 1, 64, 0, kIncluded}, 100, 36},
      {"chat with null details", R"({"prompt_tokens":9,"completion_tokens":2,"prompt_tokens_details":null})",
       {9, 2, 0, 0, kIncluded}, 9, 9},
      {"chat cached above the prompt", R"({"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":8}})",
       {5, 2, 8, 0, kIncluded}, 5, 0},
  };
  return shapes;
}

// Holds shapes of both styles, and the tests below pick theirs by expected.style. Keep the order:
// the stream test takes the entry at index 2 by number.
const std::vector<Shape>& other_shapes() {
  static const std::vector<Shape> shapes{
      {"responses without details", R"({"input_tokens":50,"output_tokens":7,"total_tokens":57})",
       {50, 7, 0, 0, kIncluded}, 50, 50},
      {"responses with cached tokens",
       R"({"input_tokens":5000,"input_tokens_details":{"cached_tokens":4864},"output_tokens":120,"output_tokens_details":{"reasoning_tokens":64},"total_tokens":5120})",
       {5000, 120, 4864, 0, kIncluded}, 5000, 136},
      {"messages with cache reads and writes",
       R"({"input_tokens":12,"cache_creation_input_tokens":3000,"cache_read_input_tokens":24000,"output_tokens":400})",
       {12, 400, 24000, 3000, kExcluded}, 27012, 12},
      {"messages with a cache read only", R"({"input_tokens":3,"cache_read_input_tokens":100,"output_tokens":1})",
       {3, 1, 100, 0, kExcluded}, 103, 3},
  };
  return shapes;
}

// Checks the two sums as well as the record, because they depend on the style and would differ if
// a reader filled in the right numbers under the wrong one.
void expect_usage(const TokenUsage& got, const Shape& s) {
  EXPECT_EQ(got, s.expected) << s.name;
  EXPECT_EQ(got.all_input(), s.all_input) << s.name;
  EXPECT_EQ(got.fresh_input(), s.fresh_input) << s.name;
}

// This reader gets the bare usage object and isn't told which API it came from, so the style has
// to follow from the members: input_tokens alone reads as included, while cache_read_input_tokens
// beside it makes it excluded.
TEST(UsageShapes, GenericReaderReadsEveryShape) {
  for (const auto* list : {&chat_shapes(), &other_shapes()}) {
    for (const Shape& s : *list) {
      auto value = read_json_value(s.usage);
      ASSERT_TRUE(value.ok()) << s.name;
      auto usage = read_token_usage(value.value());
      ASSERT_TRUE(usage.has_value()) << s.name;
      expect_usage(*usage, s);
    }
  }
  // A value that is no object gives no usage, whereas an empty object gives a usage of zeros.
  // Callers can tell the two apart.
  EXPECT_FALSE(read_token_usage(JsonValue(std::uint64_t{3})).has_value());
  EXPECT_EQ(read_token_usage(JsonValue(JsonObject{})), TokenUsage{});
}

TEST(UsageShapes, ChatScannerReadsPlainAnswersAndStreamChunks) {
  for (const Shape& s : chat_shapes()) {
    // The usage follows other members, so the scanner has to pass over the choices to reach it.
    const std::string plain = std::string(R"({"id":"c","choices":[{"index":0}],"usage":)") + s.usage + "}";
    auto counts = scan_usage(plain);
    ASSERT_TRUE(counts.has_value()) << s.name;
    expect_usage(counts->tokens(), s);
    // The usage-only chunk at the end of a stream asked for usage.
    const std::string chunk = std::string(R"({"object":"chat.completion.chunk","choices":[],"usage":)") + s.usage + "}";
    counts = scan_usage(chunk);
    ASSERT_TRUE(counts.has_value()) << s.name;
    // An empty choices array marks the chunk as carrying no part of the answer, just the counts.
    EXPECT_TRUE(counts->choices_empty);
    expect_usage(counts->tokens(), s);
  }
  // Only usage.prompt_tokens_details counts: a cached_tokens member elsewhere does not.
  auto elsewhere = scan_usage(
      R"({"prompt_tokens_details":{"cached_tokens":5},"usage":{"prompt_tokens":9,"x":{"cached_tokens":4},"completion_tokens_details":{"cached_tokens":3}}})");
  // The usage is still found; only its cached count is missing. An empty optional here means not
  // reported, which differs from a reported 0.
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->cached_tokens, std::nullopt);
  // A later usage member replaces an earlier one, details included.
  auto repeated = scan_usage(
      R"({"usage":{"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":4}},"usage":{"prompt_tokens":2}})");
  ASSERT_TRUE(repeated.has_value());
  // The first usage had 4 cached tokens and the second names none, so nothing of the 4 may remain
  // beside the new prompt count of 2.
  EXPECT_EQ(repeated->cached_tokens, std::nullopt);
  EXPECT_EQ(repeated->prompt_tokens, std::optional<std::uint64_t>(2));
}

TEST(UsageShapes, ResponsesBodyAndFinalEvent) {
  for (const Shape& s : other_shapes()) {
    // Skips the Messages shapes, whose cache counts stand beside the input count.
    if (s.expected.style != kIncluded) continue;
    const std::string response = std::string(R"({"id":"resp_1","object":"response","usage":)") + s.usage + "}";
    auto plain = responses::plain_body_usage(response);
    // The result is an optional within an optional, and both layers must hold something before the
    // usage is read.
    ASSERT_TRUE(plain.has_value() && plain->has_value()) << s.name;
    expect_usage((*plain)->tokens(), s);

    responses::EventScanner scanner;
    // The first event carries a null usage. It must neither count as a usage nor keep the scanner
    // from taking the one in the final event.
    scanner.feed(R"(data: {"type":"response.created","sequence_number":0,"response":{"usage":null}})" "\n\n");
    const std::string done = std::string(R"(data: {"type":"response.completed","sequence_number":9,"response":)") +
                             response + "}\n\n";
    // Split mid-line, as chunks arrive.
    scanner.feed(std::string_view(done).substr(0, 30));
    // The first 30 bytes end inside the event type, at "response.comple", so the scanner has to
    // keep the unfinished line and join it with the rest before reading it.
    scanner.feed(std::string_view(done).substr(30));
    ASSERT_TRUE(scanner.usage().has_value()) << s.name;
    expect_usage(scanner.usage()->tokens(), s);
  }
}

TEST(UsageShapes, MessagesAnswerAndStream) {
  for (const Shape& s : other_shapes()) {
    // Takes just the shapes whose cache counts stand beside the input; the other entries belong to
    // the Responses test.
    if (s.expected.style != kExcluded) continue;
    const std::string answer = std::string(R"({"id":"msg_1","type":"message","usage":)") + s.usage + "}";
    auto plain = messages::usage_of_answer(answer);
    ASSERT_TRUE(plain.has_value()) << s.name;
    expect_usage(plain->tokens(), s);
  }
  // A stream: message_start carries input and cache counts with a first output
  // count; message_delta the final output count (cumulative).
  messages::UsageScanner scanner;
  // The output count of 1 is a first value that the closing delta replaces.
  scanner.feed(
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":12,"cache_creation_input_tokens":3000,"cache_read_input_tokens":24000,"output_tokens":1}}})"
      "\n\n");
  // An event without usage leaves the counts gathered so far as they are.
  scanner.feed("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0}\n\n");
  scanner.feed("event: message_delta\n"
               R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":400}})"
               "\n\n");
  // Output is 400 and not 401, so the delta's count replaced the first one and was not added to
  // it. The input and cache counts from message_start remain, since that delta doesn't name them.
  expect_usage(scanner.usage().tokens(), other_shapes()[2]);
  // A message_delta that restates the input counts replaces them.
  scanner.feed("event: message_delta\n"
               R"(data: {"type":"message_delta","usage":{"input_tokens":13,"cache_read_input_tokens":24001,"output_tokens":401}})"
               "\n\n");
  // Each count is replaced by itself: input, cache reads and output take the new values, while the
  // 3000 cache writes stay because the second delta leaves them out.
  EXPECT_EQ(scanner.usage().tokens(), (TokenUsage{13, 401, 24001, 3000, kExcluded}));
}

}  // namespace
}  // namespace kestrane
