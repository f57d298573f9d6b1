// The span walk: paths and spans of every value, strict syntax, the depth
// bound, string decoding and edits spliced into the original bytes.
#include "json/span_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrane::json {
namespace {

// Records "path=kind:bytes" for every scalar and closed container.
class Recorder : public Visitor {
 public:
  explicit Recorder(std::string_view text) : text_(text) {}
  bool close(const Path& path, Kind, Span span) override {
    seen.push_back(path.dotted() + "=" + std::string(span.of(text_)));
    return true;
  }
  bool scalar(const Path& path, Kind, Span span, bool escaped) override {
    seen.push_back(path.dotted() + "=" + std::string(span.of(text_)) + (escaped ? " (escaped)" : ""));
    return true;
  }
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
  ASSERT_GE(r.seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.seen[i], expected[i]) << i;
  ASSERT_EQ(r.seen.size(), expected.size() + 1);
  EXPECT_EQ(r.seen.back().substr(0, 2), "={");  // the root, without its surrounding blanks
}

TEST(SpanWalk, RefusesWhatIsNotJsonWithItsPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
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
    Visitor v;
    auto e = walk(c.text, v);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->message, c.message) << c.text;
  }
}

TEST(SpanWalk, DepthIsBounded) {
  Visitor v;
  std::string at_limit = std::string(kMaxWalkDepth, '[') + std::string(kMaxWalkDepth, ']');
  EXPECT_FALSE(walk(at_limit, v).has_value());
  std::string over = "[" + at_limit + "]";
  auto e = walk(over, v);
  ASSERT_TRUE(e.has_value());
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

TEST(SpanWalk, EditsSpliceIntoTheOriginalBytes) {
  const std::string text = R"({ "b":"secret",  "a" : [ "x", 2 ] })";
  // Replace the two strings, given out of order; every other byte stays.
  std::vector<Edit> edits = {{Span{25, 28}, "\"y\""}, {Span{6, 14}, "\"[REDACTED]\""}};
  EXPECT_EQ(apply_edits(text, edits), R"({ "b":"[REDACTED]",  "a" : [ "y", 2 ] })");
  EXPECT_EQ(apply_edits(text, {}), text);
}

TEST(SpanWalk, CompactDropsOnlyTheBlanksBetweenTokens) {
  EXPECT_EQ(compact(" { \"a b\" : [ 1 , \"x \\\" y\" ] ,\n\t\"c\":1.50e1 } "),
            "{\"a b\":[1,\"x \\\" y\"],\"c\":1.50e1}");
}

TEST(SpanWalk, VisitorMayStopEarly) {
  struct FirstOnly : Visitor {
    int calls = 0;
    bool scalar(const Path&, Kind, Span, bool) override { return ++calls < 1; }
  } v;
  EXPECT_FALSE(walk(R"({"a":1,"b":2, "c": [)", v).has_value());  // stops before the broken tail
  EXPECT_EQ(v.calls, 1);
}

}  // namespace
}  // namespace kestrane::json
