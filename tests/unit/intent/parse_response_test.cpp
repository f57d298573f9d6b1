// Reading the local model's classification reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "intent/intent_classifier.hpp"
#include "json/codec.hpp"

namespace kestrane {
namespace {

// Feeds sample model replies to IntentClassifier::parse_classification_response and compares what
// comes out. Replies that hold readable JSON go through the ParseReply table and must give a
// classification, even when members are missing or mistyped. Replies whose extracted text is not
// JSON go through ParseReplyErrors, which runs read_json_value on the expected extract and demands
// the same message behind a fixed prefix. A last test pins the size and the ends of the prompt
// text.
struct ReplyCase {
  std::string name;
  std::string reply;
  Intent intent;
  float confidence;
  std::string reasoning;
  std::optional<std::string> sub_intent;
};

class ParseReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ParseReply, ReadsClassification) {
  const ReplyCase& c = GetParam();
  auto got = IntentClassifier::parse_classification_response(c.reply);
  ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().display();
  EXPECT_EQ(got->intent, c.intent) << c.name;
  // Exact float comparison: 0.85 in the text has to arrive as the same float as the literal 0.85f.
  EXPECT_EQ(got->confidence, c.confidence) << c.name;
  EXPECT_EQ(got->reasoning, c.reasoning) << c.name;
  EXPECT_EQ(got->sub_intent, c.sub_intent) << c.name;
}

// Expected when reasoning is absent or not a string, as in the row that passes an array for it. An
// empty string counts as given and stays empty.
const std::string kNoReason = "No reasoning provided";

// After a json fence, a '[' marks where reading starts, even behind the closing fence, so "See
// [1]" yields the array [1] and the intent becomes Unknown. Without a fence, the span from the
// first '{' to the last '}' is tried before brackets, so the object inside "[{...}]" is read as
// SHELL. Names match in either letter case but not with a space, and a confidence that is not a
// number reads as 0, while 1.5 and -2 pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseReply,
    ::testing::Values(
        ReplyCase{"bare object", R"({"intent": "DEBUG", "confidence": 0.85, "reasoning": "a stack trace"})",
                  Intent::Debug, 0.85f, "a stack trace", std::nullopt},
        ReplyCase{"fenced", "```json\n{\"intent\":\"shell\",\"confidence\":0.9,\"reasoning\":\"ls\"}\n```",
                  Intent::Shell, 0.9f, "ls", std::nullopt},
        ReplyCase{"fenced without closing fence", "```json\n{\"intent\":\"MetA\"}\n", Intent::Meta, 0.0f,
                  kNoReason, std::nullopt},
        ReplyCase{"fence then prose with a citation", "```json\n{\"intent\":\"DEBUG\"}\n```\nSee [1]",
                  Intent::Unknown, 0.0f, kNoReason, std::nullopt},
        ReplyCase{"search starts at the fence", "[x] ```json {\"intent\":\"VISION\"} ``` done",
                  Intent::Vision, 0.0f, kNoReason, std::nullopt},
        ReplyCase{"prose around object",
                  "Sure! {\"intent\":\"REVIEW\",\"confidence\":0.6,\"reasoning\":\"audit\"} Hope that helps.",
                  Intent::Review, 0.6f, "audit", std::nullopt},
        ReplyCase{"object rule before array rule", "[{\"intent\":\"SHELL\",\"confidence\":1}]", Intent::Shell,
                  1.0f, kNoReason, std::nullopt},
        ReplyCase{"array when no braces", "[1, 2]", Intent::Unknown, 0.0f, kNoReason, std::nullopt},
        ReplyCase{"unknown name keeps confidence", R"({"intent":"CODE","confidence":0.7})", Intent::Unknown,
                  0.7f, kNoReason, std::nullopt},
        ReplyCase{"simplecode", R"({"intent":"simplecode","confidence":0.95})", Intent::SimpleCode, 0.95f,
                  kNoReason, std::nullopt},
        ReplyCase{"name with space", R"({"intent":" SHELL"})", Intent::Unknown, 0.0f, kNoReason, std::nullopt},
        ReplyCase{"confidence as string", R"({"intent":"META","confidence":"0.9"})", Intent::Meta, 0.0f,
                  kNoReason, std::nullopt},
        ReplyCase{"confidence not clamped", R"({"intent":"META","confidence":1.5})", Intent::Meta, 1.5f,
                  kNoReason, std::nullopt},
        ReplyCase{"negative integer confidence", R"({"intent":"META","confidence":-2})", Intent::Meta, -2.0f,
                  kNoReason, std::nullopt},
        ReplyCase{"mistyped members",
                  R"({"intent":5,"confidence":null,"reasoning":["x"],"sub_intent":7})", Intent::Unknown, 0.0f,
                  kNoReason, std::nullopt},
        ReplyCase{"sub intent", R"({"intent":"DEBUG","sub_intent":"segfault","reasoning":""})", Intent::Debug,
                  0.0f, "", std::string("segfault")},
        ReplyCase{"null sub intent", R"({"intent":"DEBUG","sub_intent":null})", Intent::Debug, 0.0f,
                  kNoReason, std::nullopt},
        ReplyCase{"trimmed scalar", "\xC2\xA0 42 \xE3\x80\x80\n", Intent::Unknown, 0.0f, kNoReason,
                  std::nullopt},
        ReplyCase{"string value", "  \"DEBUG\"  ", Intent::Unknown, 0.0f, kNoReason, std::nullopt}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest accepts letters, digits and underscores in a parameterised test name, so "null
      // sub intent" becomes null_sub_intent. Two rows whose names differ just in punctuation would
      // clash.
      for (char& ch : name) {
        // Without the cast, a negative char would be undefined behaviour in std::isalnum.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Failures carry the JSON reader's own message about the text that was read.
TEST(ParseReplyErrors, ReportTheReadersMessageAsIntentError) {
  struct Case {
    std::string reply;
    std::string json_read;  // the part of the reply that is handed to the reader
  };
  // The fenced row starts at '[' although a '{' comes earlier, so an array followed by a comma
  // reaches the reader and is refused. In "} oops {" the last '}' precedes the first '{', so the
  // whole reply is read. Two objects in one reply form one span, which is not a single value.
  const std::vector<Case> cases{
      {"", ""},
      {"   ", ""},
      {"I think it is DEBUG", "I think it is DEBUG"},
      {"} oops {", "} oops {"},
      {"```json\n{\"intent\":\"DEBUG\",\"tags\":[1,2],\"confidence\":0.5}\n```",
       "[1,2],\"confidence\":0.5}\n"},
      {"{\"intent\":\"SHELL\"} and {\"intent\":\"META\"}", "{\"intent\":\"SHELL\"} and {\"intent\":\"META\"}"},
      {"```json no json here ", "```json no json here"},
  };
  for (const Case& c : cases) {
    auto got = IntentClassifier::parse_classification_response(c.reply);
    ASSERT_FALSE(got.ok()) << c.reply;
    // Reading the expected extract here gives the wording and position to compare with, so the
    // test pins the extraction and the prefix without repeating the reader's messages.
    auto reader = read_json_value(c.json_read);
    ASSERT_FALSE(reader.ok()) << c.json_read;
    EXPECT_EQ(got.error().kind(), Error::Kind::Intent);
    EXPECT_EQ(got.error().message(), "Failed to parse intent classification: " + reader.error().display());
  }
}

TEST(ClassifierPrompt, HasSixteenLinesAndFixedLength) {
  EXPECT_EQ(kClassifierPrompt.size(), 872u);
  // Fifteen newlines make sixteen lines because the text does not end with one, which the next
  // check confirms.
  EXPECT_EQ(std::count(kClassifierPrompt.begin(), kClassifierPrompt.end(), '\n'), 15);
  EXPECT_FALSE(kClassifierPrompt.ends_with("\n"));
  EXPECT_TRUE(kClassifierPrompt.starts_with("You are an intent classifier for a code assistant.\n"));
  EXPECT_TRUE(kClassifierPrompt.ends_with("\n\nOnly output the JSON, nothing else."));
  EXPECT_EQ(kClassifierSystemPrompt,
            "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
}

}  // namespace
}  // namespace kestrane
