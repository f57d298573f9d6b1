// The span walk: paths and spans of every value, strict syntax, the depth
// bound, string decoding and edits spliced into the original bytes.
#include "json/span_walk.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::json {
namespace {

// Records "path=kind:bytes" for every scalar and closed container.
class Recorder : public Visitor {
 public:
  // Holds a view and no copy: the text must outlive the recorder and must be the same one given to
  // walk(), because spans are offsets into it.
  explicit Recorder(std::string_view text) : text_(text) {}
  // Comes after the calls for the container's contents, with a span from the opening to the
  // closing bracket. Returning true lets the walk go on.
  bool close(const Path& path, Kind, Span span) override {
    seen.push_back(path.dotted() + "=" + std::string(span.of(text_)));
    return true;
  }
  // The span of a string includes its quotes, and its bytes are recorded undecoded; the suffix
  // shows whether the walk saw an escape in it.
  bool scalar(const Path& path, Kind, Span span, bool escaped) override {
    seen.push_back(path.dotted() + "=" + std::string(span.of(text_)) + (escaped ? " (escaped)" : ""));
    return true;
  }
  // In the order of the calls, so the tests can check order as well as content.
  std::vector<std::string> seen;

 private:
  std::string_view text_;
};

TEST(SpanWalk, ReportsEveryValueWithItsPathAndBytes) {
  const std::string text = R"( {"model" : "m", "messages":[{"role":"user","content":[1, -2.5e3, true]}],
  "k\u00e9y":null, "e":{}, "a":[] } )";
  Recorder r(text);
  ASSERT_FALSE(walk(text, r).has_value());
  std::vector<std::string> expected = {
      "model=\"m\"",
      "messages.0.role=\"user\"",
      "messages.0.content.0=1",
      "messages.0.content.1=-2.5e3",
      "messages.0.content.2=true",
      "messages.0.content=[1, -2.5e3, true]",
      "messages.0={\"role\":\"user\",\"content\":[1, -2.5e3, true]}",
      "messages=[{\"role\":\"user\",\"content\":[1, -2.5e3, true]}]",
      "k\xC3\xA9y=null",
      "e={}",
      "a=[]",
  };
  // Stops the test before the loop below could index past the end of a short result.
  ASSERT_GE(r.seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.seen[i], expected[i]) << i;
  // The one extra entry is the root object. Its path is empty, so its record begins directly with
  // the equals sign.
  ASSERT_EQ(r.seen.size(), expected.size() + 1);
  EXPECT_EQ(r.seen.back().substr(0, 2), "={");  // the root, without its surrounding blanks
}

TEST(SpanWalk, RefusesWhatIsNotJsonWithItsPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lines and columns count from 1, and a newline restarts the column. For {"a":1,} the closing
  // brace is the eighth byte, so column 8. When the input ends too soon the place is one past the
  // last byte: {"a":[1 has 7 bytes and gives column 8. A misspelt literal such as tru is reported
  // where it begins, not where it goes wrong.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1\n \"b\":2}", "expected `,` or `}` at line 2 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"01", "trailing characters at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"tru", "expected value at line 1 column 1"},
      {"{\"a\":[1", "EOF while parsing a list at line 1 column 8"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    // The base Visitor lets the walk continue after each value, which makes this a pure syntax
    // check.
    Visitor v;
    auto e = walk(c.text, v);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->message, c.message) << c.text;
  }
}

TEST(SpanWalk, DepthIsBounded) {
  Visitor v;
  // Exactly kMaxWalkDepth arrays inside one another are accepted; the extra pair of brackets added
  // below makes one level too many and is refused.
  std::string at_limit = std::string(kMaxWalkDepth, '[') + std::string(kMaxWalkDepth, ']');
  EXPECT_FALSE(walk(at_limit, v).has_value());
  std::string over = "[" + at_limit + "]";
  auto e = walk(over, v);
  ASSERT_TRUE(e.has_value());
  // The first 24 characters are exactly the phrase, so the place that follows is left out of the
  // comparison.
  EXPECT_EQ(e->message.substr(0, 24), "recursion limit exceeded");
}

TEST(SpanWalk, DecodesStrings) {
  struct Case {
    std::string literal;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("a\nb\t\"c\"\\\/")", "a\nb\t\"c\"\\/"},
      {R"("\u00e9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d x")", "\xEF\xBF\xBD x"},  // a lone surrogate
      {R"("AKIA\u0041")", "AKIAA"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_string(c.literal), c.text) << c.literal;
}

// Strings are scanned and decoded many bytes at a time: a quote, an escape,
// a control character or a multi-byte character at any offset of a long
// string is found exactly where it is.
TEST(SpanWalk, LongStringsAtEveryOffset) {
  const std::string tail(21, 'b');
  // Offsets 0 to 39 move the special byte through each position of a block of up to 32 bytes and
  // on into the next one. The tail puts ordinary bytes after it, so it is not just found at the
  // end of the input.
  for (std::size_t k = 0; k < 40; ++k) {
    const std::string head(k, 'a');
    // An escape: the literal is one value, decoded in place.
    const std::string escaped = "[\"" + head + "\\n\\u00e9" + tail + "\"]";
    Recorder r(escaped);
    ASSERT_FALSE(walk(escaped, r).has_value()) << k;
    // One entry for the string and one for the array around it.
    ASSERT_EQ(r.seen.size(), 2u) << k;
    EXPECT_EQ(r.seen[0], "0=" + escaped.substr(1, escaped.size() - 2) + " (escaped)") << k;
    // Dropping the first and last byte removes the brackets and leaves the literal with its
    // quotes.
    EXPECT_EQ(decode_string(escaped.substr(1, escaped.size() - 2)), head + "\n\xC3\xA9" + tail) << k;
    // The closing quote, after bytes above 0x7F.
    const std::string plain = "[\"" + head + "\xC3\xA9\",\"" + tail + "\"]";
    // Two strings stand side by side, so a scan that missed the first closing quote would record
    // too much. No escape suffix is expected: bytes above 0x7F are not escapes.
    Recorder p(plain);
    EXPECT_FALSE(walk(plain, p).has_value()) << k;
    EXPECT_EQ(p.seen.at(0), "0=\"" + head + "\xC3\xA9\"") << k;
    // A control character is refused at its own column.
    Visitor v;
    // The opening quote is column 1 and the k letters take columns 2 to k + 1, so the control
    // character stands at k + 2; with k = 0 that is column 2. The text is a temporary, gone after
    // this statement, so the message read below must not point into it.
    auto e = walk("\"" + head + "\x1f" + tail + "\"", v);
    ASSERT_TRUE(e.has_value()) << k;
    EXPECT_EQ(e->message, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                              std::to_string(k + 2)) << k;
    // An unfinished string.
    EXPECT_TRUE(walk("\"" + head + tail, v).has_value()) << k;
  }
}

TEST(SpanWalk, MemberCountsReadsTheCountsOfOneMember) {
  // Paths relative to the member, with a dot for each level down. The count for kNames[i] is
  // written to counts[i], so the array passed in needs as many places as there are names.
  static constexpr std::string_view kNames[] = {"in", "out", "details.cached"};
  // json is false when the text doesn't parse, object tells whether the root is an object, and
  // found whether the last member of that name can hold counts: a null one gives false.
  struct Case {
    std::string text;
    bool json;
    bool object;
    bool found;
    std::vector<std::uint64_t> counts;
  };
  // Spelling matters, not value: 2.0 and 1e2 are whole numbers but read as 0. A repeated member is
  // not merged with the earlier one: after "in":1,"out":2 a second usage with "out":5 gives 0, 5,
  // 0, so the old "in" is dropped. Inside one usage a repeated name takes its last value, here 4.
  const std::vector<Case> cases = {
      {R"({"id":"x","usage":{"in":12,"out":18446744073709551615,"details":{"cached":3}}})", true, true, true,
       {12, 18446744073709551615ull, 3}},
      // What is no non-negative integer within 64 bits reads as 0.
      {R"({"usage":{"in":-1,"out":2.0,"details":{"cached":1e2}}})", true, true, true, {0, 0, 0}},
      {R"({"usage":{"in":18446744073709551616,"out":"7","details":[{"cached":1}]}})", true, true, true, {0, 0, 0}},
      // Elsewhere than in the member: not its counts.
      {R"({"in":1,"other":{"in":2},"usage":{"x":{"y":{"in":3}}}})", true, true, true, {0, 0, 0}},
      // A member given twice counts as its last.
      {R"({"usage":{"in":1,"out":2},"usage":{"out":5}})", true, true, true, {0, 5, 0}},
      {R"({"usage":{"in":1},"usage":null})", true, true, false, {0, 0, 0}},
      {R"({"usage":{"in":1,"in":4}})", true, true, true, {4, 0, 0}},
      {R"({"id":"x"})", true, true, false, {0, 0, 0}},
      {R"([{"usage":{"in":1}}])", true, false, false, {0, 0, 0}},
      {R"({"usage":{"in":1})", false, false, false, {}},
  };
  for (const Case& c : cases) {
    // Starts at 9 so that an expected 0 proves the call wrote it and didn't just leave the place
    // alone.
    std::uint64_t counts[3] = {9, 9, 9};
    std::optional<MemberCounts> read = member_counts(c.text, "usage", kNames, counts);
    ASSERT_EQ(read.has_value(), c.json) << c.text;
    // For text that is not JSON the counts are not compared; callers should not read them then
    // either.
    if (!read) continue;
    EXPECT_EQ(read->object, c.object) << c.text;
    EXPECT_EQ(read->found, c.found) << c.text;
    EXPECT_EQ(std::vector<std::uint64_t>(counts, counts + 3), c.counts) << c.text;
  }
}

TEST(SpanWalk, LeadingTypeIsTheFirstMemberOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> type;
  };
  // An empty string is a type and differs from having none. The value with an escaped quote gives
  // none: the result is a view into the text, which can't show a decoded string.
  const std::vector<Case> cases = {
      {R"({"type":"message_stop"})", "message_stop"},
      {" {\n \"type\" :\t\"content_block_delta\",\"index\":0}", "content_block_delta"},
      {R"({"type":""})", ""},
      {R"({"index":0,"type":"message_delta"})", std::nullopt},
      {R"({"types":"x"})", std::nullopt},
      {R"({"type":"a\"b"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"(["type","x"])", std::nullopt},
      {R"({"type":"unfinished)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> type = leading_type(c.text);
    EXPECT_EQ(type.has_value(), c.type.has_value()) << c.text;
    // Both are checked again because the expectation above doesn't stop the test, and reading an
    // empty optional would be undefined.
    if (type && c.type) {
      EXPECT_EQ(*type, *c.type) << c.text;
    }
  }
}

TEST(SpanWalk, EditsSpliceIntoTheOriginalBytes) {
  // Spans are half-open byte offsets: "secret" with its quotes is bytes 6 to 13, hence {6, 14},
  // and "x" is {25, 28}. The replacements bring their own quotes.
  const std::string text = R"({ "b":"secret",  "a" : [ "x", 2 ] })";
  // Replace the two strings, given out of order; every other byte stays.
  std::vector<Edit> edits = {{Span{25, 28}, "\"y\""}, {Span{6, 14}, "\"[REDACTED]\""}};
  // Both spans refer to the original text. The first replacement is 12 bytes for 8, which moves
  // what follows by 4, so an offset such as 25 must not be applied to text that is already
  // changed.
  EXPECT_EQ(apply_edits(text, edits), R"({ "b":"[REDACTED]",  "a" : [ "y", 2 ] })");
  EXPECT_EQ(apply_edits(text, {}), text);
}

TEST(SpanWalk, CompactDropsOnlyTheBlanksBetweenTokens) {
  // The blanks inside "a b" stay, the escaped quote doesn't end its string, and 1.50e1 keeps its
  // spelling: tokens are copied, not rewritten.
  EXPECT_EQ(compact(" { \"a b\" : [ 1 , \"x \\\" y\" ] ,\n\t\"c\":1.50e1 } "),
            "{\"a b\":[1,\"x \\\" y\"],\"c\":1.50e1}");
}

TEST(SpanWalk, VisitorMayStopEarly) {
  struct FirstOnly : Visitor {
    int calls = 0;
    // The first call raises calls to 1 and returns false, which ends the walk at once.
    bool scalar(const Path&, Kind, Span, bool) override { return ++calls < 1; }
  } v;
  // A stop asked for by the visitor is not an error. It also means that an empty result doesn't
  // prove the whole text valid when a visitor can stop.
  EXPECT_FALSE(walk(R"({"a":1,"b":2, "c": [)", v).has_value());  // stops before the broken tail
  EXPECT_EQ(v.calls, 1);
}

}  // namespace
}  // namespace kestrane::json
