// The strict readers: accepted documents and the exact messages of refused ones.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "json/codec.hpp"

namespace kestrane {
namespace {

// Holds the JSON readers to exact results: which documents they accept, what record comes out, and
// the message, position and path of a refusal. Refused requests are table rows run through
// RequestRefused, with category_name turning the error category into a word the table can hold.
// Other tests compare a whole record or value with one built by hand, or generate documents to
// reach block offsets and the nesting limit. Each test reads its own text, so the order in which
// they run does not matter.
const char* category_name(JsonError::Category c) {
  switch (c) {
    case JsonError::Category::Syntax: return "syntax";
    case JsonError::Category::Data: return "data";
    case JsonError::Category::Eof: return "eof";
  }
  // Reached for a value outside the enumerators. With no default label in the switch, compilers
  // that check enum switches can warn when a new category is left out.
  return "?";
}

struct Refused {
  const char* doc;
  const char* display;  // message with position
  // Where in the document the error lies, such as messages[0].role; "." stands for the top level
  // and is also what the rows with broken JSON expect.
  const char* path;
  const char* category;
};

class RequestRefused : public testing::TestWithParam<Refused> {};

TEST_P(RequestRefused, GivesExactMessagePathAndCategory) {
  const Refused& c = GetParam();
  const auto r = read_chat_request(c.doc);
  // Ends the row if the request was accepted, because then there is no error to look into.
  ASSERT_FALSE(r.ok()) << c.doc;
  EXPECT_EQ(r.error().display(), c.display) << c.doc;
  EXPECT_EQ(r.error().path(), c.path) << c.doc;
  // Compares characters; EXPECT_EQ on two const char* would compare addresses.
  EXPECT_STREQ(category_name(r.error().category()), c.category) << c.doc;
}

constexpr const char* kMsg = R"({"role":"user","content":"hi"})";

// Columns count from 1. In {"messages":[]} the missing model is noticed at the closing brace,
// column 15, and a repeated model at the end of the second key, column 20. A sequence or map of
// the wrong kind is refused at its opening bracket, but content and tool_choice objects are judged
// after the whole value. Broken JSON wins over a wrong type before it: {"model":5,"messages":[
// reports the missing end, not the 5. 1e39 fits a double but not a float, so it is a data error,
// unlike 1e99999999999.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestRefused,
    testing::Values(
        Refused{R"({"messages":[]})", "missing field `model` at line 1 column 15", ".", "data"},
        Refused{R"({"model":"m"})", "missing field `messages` at line 1 column 13", ".", "data"},
        Refused{R"({"model":"a","model":"b","messages":[]})",
                "duplicate field `model` at line 1 column 20", ".", "data"},
        Refused{R"({"model":"m","messages":[{"role":"bot","content":"x"}]})",
                "unknown variant `bot`, expected one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 column 38",
                "messages[0].role", "data"},
        Refused{R"({"model":5,"messages":[]})",
                "invalid type: integer `5`, expected a string at line 1 column 10", "model", "data"},
        Refused{R"({"model":null,"messages":[]})",
                "invalid type: null, expected a string at line 1 column 13", "model", "data"},
        Refused{R"({"model":"m","messages":[],"stop":5})",
                "invalid type: integer `5`, expected a string or a sequence at line 1 column 35", "stop", "data"},
        Refused{R"({"model":"m","messages":[],"stop":["a",5]})",
                "invalid type: integer `5`, expected a string at line 1 column 40", "stop[1]", "data"},
        Refused{R"({"model":"m","messages":[],"max_tokens":-1})",
                "invalid value: integer `-1`, expected u32 at line 1 column 42", "max_tokens", "data"},
        Refused{R"({"model":"m","messages":[],"max_tokens":4294967296})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 50", "max_tokens", "data"},
        Refused{R"({"model":"m","messages":[],"max_tokens":1.5})",
                "invalid type: floating point `1.5`, expected u32 at line 1 column 43", "max_tokens", "data"},
        Refused{R"({"model":"m","messages":[{"role":"user","content":null}]})",
                "data did not match any variant of untagged enum MessageContent at line 1 column 54",
                "messages[0].content", "data"},
        Refused{R"({"model":"m","messages":[{"role":"user","content":7}]})",
                "data did not match any variant of untagged enum MessageContent at line 1 column 51",
                "messages[0].content", "data"},
        Refused{R"({"model":"m","messages":[{"role":"user","content":{"a":[1]}}]})",
                "data did not match any variant of untagged enum MessageContent at line 1 column 59",
                "messages[0].content", "data"},
        // A part is refused on its own: its index and what is wrong with it.
        Refused{R"({"model":"m","messages":[{"role":"user","content":[{"type":"video","x":[1]},{"y":2}]}]})",
                "invalid content part: missing field `type` at line 1 column 83",
                "messages[0].content[1]", "data"},
        Refused{R"({"model":"m","messages":[{"role":"user","content":[{"text":"a"}]}]})",
                "invalid content part: missing field `type` at line 1 column 63",
                "messages[0].content[0]", "data"},
        Refused{R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},"b"]}]})",
                "invalid content part: string \"b\", expected an object with a string `type` at line 1 column 81",
                "messages[0].content[1]", "data"},
        Refused{R"({"model":"m","messages":[{"role":"user","content":[{"type":7}]}]})",
                "invalid content part: `type` is integer `7`, expected a string at line 1 column 61",
                "messages[0].content[0]", "data"},
        Refused{R"({"model":"m","messages":[{"role":"user","content":[[1]]}]})",
                "invalid content part: a sequence, expected an object with a string `type` at line 1 column 52",
                "messages[0].content[0]", "data"},
        Refused{R"({"model":"m","messages":[{"role":"user","content":[{"type":{"a":1}}]}]})",
                "invalid content part: `type` is a map, expected a string at line 1 column 60",
                "messages[0].content[0]", "data"},
        Refused{R"({"model":"m","messages":[],"tool_choice":5})",
                "data did not match any variant of untagged enum ToolChoice at line 1 column 42", "tool_choice",
                "data"},
        Refused{R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})",
                "data did not match any variant of untagged enum ToolChoice at line 1 column 60", "tool_choice",
                "data"},
        Refused{R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":1}}})",
                "data did not match any variant of untagged enum ToolChoice at line 1 column 82", "tool_choice",
                "data"},
        Refused{R"({"model":"m","messages":[],"tool_choice":["auto"]})",
                "data did not match any variant of untagged enum ToolChoice at line 1 column 49", "tool_choice",
                "data"},
        Refused{R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"description":"d"}}]})",
                "missing field `name` at line 1 column 85", "tools[0].function", "data"},
        Refused{R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"","parameters":{}}},)"
                R"({"type":"function","function":{"name":"g","description":3,"parameters":null}}]})",
                "invalid type: integer `3`, expected a string at line 1 column 170",
                "tools[1].function.description", "data"},
        Refused{R"({"model":"m","messages":[{"content":"x"}]})",
                "missing field `role` at line 1 column 40", "messages[0]", "data"},
        Refused{R"({"model":"m","messages":[{"role":"user"}]})",
                "missing field `content` at line 1 column 40", "messages[0]", "data"},
        // Only an assistant message may go without content, whichever member comes first.
        Refused{R"({"model":"m","messages":[{"role":"assistant"},{"role":"tool","tool_call_id":"c"}]})",
                "missing field `content` at line 1 column 80", "messages[1]", "data"},
        Refused{R"({"model":"m","messages":[{"role":"developer","content":null}]})",
                "data did not match any variant of untagged enum MessageContent at line 1 column 59",
                "messages[0].content", "data"},
        Refused{R"({"model":"m","messages":[{"content":null,"role":"system"}]})",
                "data did not match any variant of untagged enum MessageContent at line 1 column 57",
                "messages[0].content", "data"},
        Refused{R"({"model":"m","messages":[{"content":null}]})",
                "missing field `role` at line 1 column 41", "messages[0]", "data"},
        // image_url is a record: a repeated member fails its part.
        Refused{R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"a","url":"b"}}]}]})",
                "invalid content part: duplicate field `url` at line 1 column 105",
                "messages[0].content[0]", "data"},
        Refused{R"({"model":"m","messages":[],"stream":"yes"})",
                "invalid type: string \"yes\", expected a boolean at line 1 column 41", "stream", "data"},
        Refused{R"({"model":"m","messages":[],"stream_options":{"include_usage":1}})",
                "invalid type: integer `1`, expected a boolean at line 1 column 62", "stream_options.include_usage",
                "data"},
        // A huge exponent is valid JSON: out of range where it is read, never a syntax error.
        Refused{R"({"model":"m","messages":[],"temperature":1e99999999999})",
                "number out of range at line 1 column 54", "temperature", "syntax"},
        Refused{R"({"model":"m","messages":{}})",
                "invalid type: map, expected a sequence at line 1 column 25", "messages", "data"},
        Refused{R"({"model":"m","messages":["x"]})",
                "invalid type: string \"x\", expected struct ChatMessage at line 1 column 28", "messages[0]",
                "data"},
        Refused{"[1]", "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 1", ".",
                "data"},
        Refused{R"({"model":"m","messages":[],"temperature":1e39})",
                "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32 at "
                "line 1 column 45",
                "temperature", "data"},
        // Syntax problems.
        Refused{"", "EOF while parsing a value at line 1 column 0", ".", "eof"},
        Refused{"x", "expected value at line 1 column 1", ".", "syntax"},
        Refused{R"({"model":)", "EOF while parsing a value at line 1 column 9", ".", "eof"},
        Refused{R"({"a":1)", "EOF while parsing an object at line 1 column 6", ".", "eof"},
        Refused{"{\"a\":[1,2", "EOF while parsing a list at line 1 column 9", ".", "eof"},
        Refused{R"({"a":"abc)", "EOF while parsing a string at line 1 column 9", ".", "eof"},
        Refused{R"({"model":"m","messages":[]} x)", "trailing characters at line 1 column 29", ".", "syntax"},
        Refused{R"({"model":5,"messages":[)", "EOF while parsing a list at line 1 column 23", ".", "eof"},
        Refused{R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"","parameters":[-1e400]}}]})",
                "number out of range at line 1 column 108", "tools[0].function.parameters", "syntax"},
        Refused{"{\n\"a\" 1}", "expected `:` at line 2 column 5", ".", "syntax"},
        Refused{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", ".", "syntax"},
        Refused{R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9", ".", "syntax"},
        Refused{R"({"a":1,})", "trailing comma at line 1 column 8", ".", "syntax"},
        Refused{R"({"a":[1,]})", "trailing comma at line 1 column 9", ".", "syntax"},
        Refused{R"({a:1})", "key must be a string at line 1 column 2", ".", "syntax"},
        Refused{R"({"a":01})", "invalid number at line 1 column 7", ".", "syntax"},
        Refused{R"({"a":tru})", "expected ident at line 1 column 9", ".", "syntax"},
        Refused{"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7",
                ".", "syntax"},
        Refused{"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 7", ".", "syntax"},
        Refused{"{\"a\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 7", ".", "syntax"},
        Refused{R"({"a":"\ud800"})", "unexpected end of hex escape at line 1 column 13", ".", "syntax"},
        Refused{R"({"a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12", ".", "syntax"},
        Refused{R"({"a":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 18", ".",
                "syntax"},
        Refused{R"({"a":"\x"})", "invalid escape at line 1 column 8", ".", "syntax"}));

TEST(RequestReader, ReadsEveryMemberAndSkipsUnknownOnes) {
  // The unknown member extra holds 1e400, which is out of range when read as a number; a skipped
  // value must have the right form but is not converted.
  const auto r = read_chat_request(
      R"({"model":"gpt","extra":{"deep":[1e400,{"x":null}]},"messages":[)"
      R"({"role":"system","content":"s","unknown":[[]]},)"
      R"({"role":"user","content":[{"type":"text","text":"a"},{"image_url":{"url":"u","detail":"low"},"type":"image_url"}],"name":"n"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"out","tool_call_id":"c1"}],)"
      R"("temperature":0.7,"top_p":1,"max_tokens":4294967295,"stream":true,"stream_options":{"include_usage":false},)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":null}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}},"stop":["END","\u00e9"],"n":3})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Starts from a default record and fills in what the text holds, so the comparison at the end
  // also catches a member that was set without cause.
  ChatCompletionRequest want;
  want.model = "gpt";
  // The braces follow the order role, content, name, tool_call_id, tool_calls; an empty pair
  // leaves an optional member unset.
  want.messages.push_back(ChatMessage{MessageRole::System, "s", {}, {}, {}});
  // In the text image_url comes before type, so the kind of this part is not known until its last
  // member has been read.
  ContentPart image{ContentPart::Image{ImageUrl{"u", "low"}}};
  want.messages.push_back(
      ChatMessage{MessageRole::User, std::vector<ContentPart>{ContentPart::text("a"), image}, "n", {}, {}});
  want.messages.push_back(ChatMessage{MessageRole::Assistant, "", {}, {},
                                      std::vector<ToolCall>{ToolCall{"c1", "function", {"f", "{}"}}}});
  want.messages.push_back(ChatMessage{MessageRole::Tool, "out", {}, "c1", {}});
  want.temperature = 0.7f;
  want.top_p = 1.0f;
  // The largest 32-bit value; one more, 4294967296, is refused in the table above.
  want.max_tokens = 4294967295u;
  want.stream = true;
  // An include_usage of false is a value of its own, not the same as leaving it unset.
  want.stream_options = StreamOptions{false};
  // JsonValue() is a null value: parameters was sent as null, which is kept apart from a function
  // without parameters.
  want.tools = std::vector<Tool>{Tool{"function", ToolFunction{"f", "d", JsonValue()}}};
  want.tool_choice = ToolChoice{ToolChoiceObject{"function", {"f"}}};
  want.stop = std::vector<std::string>{"END", "\xc3\xa9"};
  EXPECT_EQ(*r, want);
}

TEST(RequestReader, NullOptionalsReadAsAbsent) {
  const auto r = read_chat_request(
      R"({"model":"m","messages":[{"role":"user","content":"","name":null,"tool_calls":null}],)"
      R"("temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,)"
      R"("tools":null,"tool_choice":null,"stop":null})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The optional members stay unset here: a null has to give the same record as a member that was
  // not sent.
  ChatCompletionRequest want;
  want.model = "m";
  want.messages.push_back(ChatMessage{MessageRole::User, "", {}, {}, {}});
  EXPECT_EQ(*r, want);
}

TEST(RequestReader, FloatsAreReadExactlyFromTheirText) {
  // 0.1 + one ulp of the float lies between two floats only by its full text.
  const auto r = read_chat_request(
      R"({"model":"m","messages":[],"temperature":0.123456789,"top_p":1e-50})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The compiler rounds the literal to the nearest float, and the reader has to reach the same
  // float from the text.
  EXPECT_EQ(*r->temperature, 0.123456789f);
  // 1e-50 lies below the smallest positive float, about 1.4e-45, and becomes zero. A value too
  // small is accepted, while one too large, such as 1e39, is refused.
  EXPECT_EQ(*r->top_p, 0.0f);
}

TEST(RequestReader, LongEscapedStringsAndKeysSurvive) {
  std::string text(100000, 'a');
  // The backslash replaces one 'a', and the inserted text completes it to a newline escape,
  // followed by the escapes of a two-byte character and a surrogate pair.
  text[50000] = '\\';
  text.insert(50001, "n\\u00e9\\ud83d\\ude00");
  const std::string doc = R"({"model":")" + text + R"(","messages":[],"\u006dax_tokens":3})";
  const auto r = read_chat_request(doc);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Of the 100000 letters one gave way to the backslash, leaving 99999; the newline adds 1 byte,
  // the accented letter 2 and the character from the pair 4, which makes 100006.
  EXPECT_EQ(r->model.size(), 100000u - 1 + 1 + 2 + 4);
  EXPECT_EQ(r->model.substr(50000, 7), "\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(r->max_tokens, 3u);
}

// Strings are scanned in blocks of 16 bytes: every escape and multi-byte
// character must read the same wherever it falls in a block, and a refused one
// must be refused wherever it falls. The piece comes twice, the second time at
// another distance from the first, and a long tail keeps the text long enough
// for the reader's block-wise unescaping.
TEST(RequestReader, EscapesAndUtf8ReadAlikeAtEveryOffset) {
  struct Piece {
    std::string json;
    // What the reader must make of json; left empty for refused pieces, where it is not looked at.
    std::string text;
    bool refused = false;
  };
  // Refused are half a surrogate pair followed by a letter, a lead byte without its continuation
  // byte, a raw control character and the UTF-8 form of a surrogate. The zero character is built
  // with a length because a string made from a plain literal would end at it.
  const Piece pieces[] = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\/)", "/"},
      {R"(\n\t)", "\n\t"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\u00e9)", "\xc3\xa9"},
      {R"(\u20ac)", "\xe2\x82\xac"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {R"(\ud800x)", "", true},
      {"\xc3(", "", true},
      {"\x01", "", true},
      {"\xed\xa0\x80", "", true},
  };
  for (const Piece& piece : pieces) {
    // Forty starts cover each offset within a 16-byte block at least twice. With 14 pieces and two
    // kinds of padding this makes 1120 documents.
    for (std::size_t before = 0; before < 40; ++before) {
      // Escaped or not around the piece, so both kinds of string run are met.
      for (const auto& [json_side, text_side] : {std::pair<std::string, std::string>{"a", "a"}, {R"(\t)", "\t"}}) {
        // The gap wraps at 19, not at a multiple of 16, so the two pieces meet in changing pairs
        // of offsets. For before = 20 the gap is 1: with the padding "a" and a two-byte piece, the
        // first begins at byte 21 of the string and the second at 24.
        const std::string gap(before % 19, 'b');
        const std::string tail = "tail" + std::string(40, 'z');
        const std::string doc = R"({"model":")" + std::string(before, 'a') + json_side + piece.json + gap +
                                piece.json + tail + json_side + R"(","messages":[]})";
        const auto r = read_chat_request(doc);
        if (piece.refused) {
          EXPECT_FALSE(r.ok()) << doc;
          // A refused result has no record to compare.
          continue;
        }
        ASSERT_TRUE(r.ok()) << doc << ": " << r.error().display();
        EXPECT_EQ(r->model, std::string(before, 'a') + text_side + piece.text + gap + piece.text + tail + text_side)
            << doc;
      }
    }
  }
}

TEST(RequestReader, DepthLimitIs128) {
  // The outer object is one level and the brackets add depth - 1 more, so nested(128) has 127
  // pairs of brackets. They sit in an unknown member, which shows that the limit also holds for
  // values that are skipped.
  auto nested = [](int depth) {
    return R"({"model":"m","messages":[],"x":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(read_chat_request(nested(128)).ok());
  const auto r = read_chat_request(nested(129));
  ASSERT_FALSE(r.ok());
  // The text before the first bracket is 31 bytes long, and the 128th bracket, the one that opens
  // level 129, stands at column 31 + 128 = 159.
  EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 159");
}

// Parts of types the records do not know reach the peers as they came, with
// unknown members kept or not, and hold no text for the rules.
TEST(RequestReader, PartsOfOtherTypesAreKeptWhole) {
  const std::string file = R"({"type":"file", "file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,JVBERi0x\u002f"}})";
  const std::string audio = R"({"input_audio":{"data":"UklGRg==","format":"wav"},"type":"input_audio"})";
  const std::string doc = R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"read this"},)" + file +
                          "," + audio + R"(]},{"role":"user","content":[)" + file + R"(]}]})";
  for (bool keep : {false, true}) {
    const auto r = read_chat_request(doc, ReadOptions{.keep_unknown_members = keep});
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto& parts = *r->messages[0].content.parts();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], ContentPart{ContentPart::Raw{file}});
    EXPECT_EQ(parts[2], ContentPart{ContentPart::Raw{audio}});
    // The file and audio parts add nothing to the text of the message.
    EXPECT_EQ(r->messages[0].content.text_content(), "read this");
    EXPECT_EQ(*r->messages[1].content.parts(), std::vector<ContentPart>{ContentPart{ContentPart::Raw{file}}});
    // The whole document can match because its other members already stand in the writer's order
    // and spacing.
    EXPECT_EQ(write_json(r.value()), doc);
  }
}

// The walk that keeps unknown members passes over strings whose quotes are
// escaped, behind runs of backslashes of either parity.
TEST(RequestReader, UnknownMembersAfterEscapedQuotesAreKept) {
  // Three backslashes before a quote leave it escaped, so the string goes on; four before a quote
  // are two escaped backslashes, and the quote ends the string. A walk that looked at just the
  // preceding byte would take the second case for an escaped quote and miss where x_note begins.
  const std::string doc =
      R"({"model":"m","messages":[{"role":"user","content":"say \"hi\" \\\"x\\\\","x_note":"a\"b"}],)"
      R"("seed":7,"metadata":{"k":"\\"}})";
  const auto r = read_chat_request(doc, ReadOptions{.keep_unknown_members = true});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->messages[0].content.text_content(), "say \"hi\" \\\"x\\\\");
  // The value is held as JSON text, quotes and backslash included, not as the decoded string.
  EXPECT_EQ(r->messages[0].extra, (RawMembers{{"x_note", R"("a\"b")"}}));
  // Unknown members of the request and of a message are kept apart, each in its own extra, in the
  // order received.
  EXPECT_EQ(r->extra, (RawMembers{{"seed", "7"}, {"metadata", R"({"k":"\\"})"}}));
  // Without unknown members, nothing is kept and nothing needs the walk.
  const auto plain = read_chat_request(R"({"model":"m","messages":[{"role":"user","content":"\"q\""}]})",
                                       ReadOptions{.keep_unknown_members = true});
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->extra.empty());
  EXPECT_TRUE(plain->messages[0].extra.empty());
}

TEST(ContentPartReader, TagIsRequiredAndChecked) {
  struct Case {
    const char* doc;
    const char* display;
  };
  // Each row names its type because a list of bare braces gives the loop no type to deduce. A
  // repeated type is refused at the end of the second key, column 21, and without the prefix,
  // while a repeated url or detail inside image_url is reported at the end of the whole part,
  // column 54 for the url row.
  for (const Case& c : {
           Case{R"({"text":"a"})", "invalid content part: missing field `type` at line 1 column 12"},
           Case{R"({"type":"text"})", "invalid content part: missing field `text` at line 1 column 15"},
           Case{R"({"type":"image_url","image_url":{}})", "invalid content part: missing field `url` at line 1 column 35"},
           Case{R"({"type":"text","type":"text","text":""})", "duplicate field `type` at line 1 column 21"},
           Case{R"({"type":"image_url","image_url":{"url":"a","url":"b"}})",
                "invalid content part: duplicate field `url` at line 1 column 54"},
           Case{R"({"image_url":{"detail":"low","url":"a","detail":"high"},"type":"image_url"})",
                "invalid content part: duplicate field `detail` at line 1 column 75"},
       }) {
    const auto r = read_content_part(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().display(), c.display);
  }
  // The members before the tag still count. A null detail reads as unset and the unknown z is
  // dropped, so the result equals an image built from the url alone.
  const auto late_tag = read_content_part(R"({"image_url":{"url":"x","detail":null,"z":1},"type":"image_url"})");
  ASSERT_TRUE(late_tag.ok()) << late_tag.error().display();
  EXPECT_EQ(*late_tag, ContentPart::image("x"));
}

TEST(ResponseReader, ReadsTheLocalModelsReply) {
  const auto r = read_chat_response(
      R"({"id":"c","object":"chat.completion","created":18446744073709551615,"model":"q",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"SHELL\"}"},"finish_reason":"stop","logprobs":null}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // 2^64 - 1, the largest unsigned 64-bit value. A detour through a double would round it to 2^64.
  EXPECT_EQ(r->created, 18446744073709551615ull);
  ASSERT_EQ(r->choices.size(), 1u);
  // The content is a string that itself holds JSON; reading the reply removes one layer of escapes
  // and leaves the inner text as text.
  EXPECT_EQ(r->choices[0].message.content, MessageContent("{\"intent\":\"SHELL\"}"));
  EXPECT_EQ(r->choices[0].finish_reason, "stop");
  EXPECT_EQ(r->usage, (Usage{10, 5, 15}));
}

TEST(ResponseReader, RefusesIncompleteReplies) {
  struct Case {
    const char* doc;
    const char* display;
    const char* path;
  };
  // A null finish_reason is refused, where the null optional members of a request read as absent.
  // The last row also lacks members, but the bad created comes first in the text and is what gets
  // reported.
  for (const Case& c : {
           Case{R"({"id":"c","object":"o","created":1,"model":"q","choices":[]})",
                "missing field `usage` at line 1 column 60", "."},
           Case{R"({"id":"c","object":"o","created":1,"model":"q","choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",
                "invalid type: null, expected a string at line 1 column 134", "choices[0].finish_reason"},
           Case{R"({"id":"c","object":"o","created":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 35",
                "created"},
       }) {
    const auto r = read_chat_response(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().path(), c.path);
  }
}

TEST(ValueReader, KeepsNumbersExactAndObjectsOrdered) {
  const auto r = read_json_value(
      R"( {"b":[1,-2,18446744073709551615,18446744073709551616,-9223372036854775808,0.1,-0,1e2],"a":{"x":true,"x":false}} )");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const JsonValue& b = *r->find("b");
  // Whole numbers without a minus become unsigned, negative ones signed, and 2^64, one past the
  // unsigned range, falls to a double. -0 becomes the double -0.0, as an integer has no negative
  // zero, and 1e2 is a double although its value is whole.
  const JsonArray want{JsonValue(std::uint64_t{1}),
                       JsonValue(std::int64_t{-2}),
                       JsonValue(std::uint64_t{18446744073709551615ull}),
                       JsonValue(18446744073709551616.0),
                       JsonValue(std::int64_t{INT64_MIN}),
                       JsonValue(0.1),
                       JsonValue(-0.0),
                       JsonValue(100.0)};
  EXPECT_EQ(*b.as_array(), want);
  // In a free value the last of two equal names wins; the record readers refuse a repeated known
  // member instead.
  EXPECT_EQ(*r->find("a")->find("x"), JsonValue(false));
  EXPECT_EQ(r->find("missing"), nullptr);
  // The value under "b" is an array: looking up a name in it gives null and not an error.
  EXPECT_EQ(b.find("x"), nullptr);
}

TEST(ValueReader, RefusesWhatIsNotOneValue) {
  // The list covers no value at all, two values, a trailing comma, a key without a value, half a
  // surrogate pair, a cut literal and a number past the double range.
  for (const char* doc : {"", " ", "1 2", "[1,]", "{\"a\"}", "\"\\ud800\"", "nul", "[1e999]"}) {
    EXPECT_FALSE(read_json_value(doc).ok()) << doc;
  }
}

TEST(ValueReader, NumbersBeyondDoubleAreOutOfRange) {
  // A double ends near 1.8e308. The error counts as syntax although the number is well formed, so
  // the category alone does not tell it from broken JSON; the message does.
  for (const char* doc : {"[1e400]", "[-1e400]", "[1e99999999999]"}) {
    const auto r = read_json_value(doc);
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_EQ(r.error().message(), "number out of range") << doc;
    EXPECT_TRUE(r.error().is_syntax());
  }
  // Too small for a double is zero, not an error.
  const auto tiny = read_json_value("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(*tiny, JsonValue(0.0));
}

TEST(JsonErrorText, PositionIsLeftOutWhenUnknown) {
  EXPECT_EQ(JsonError(JsonError::Category::Data, "missing field `model`").display(), "missing field `model`");
  // debug() puts the message in quotes and escapes the quotes inside it, so m "q" appears as m
  // \"q\", and it names line and column as separate fields.
  EXPECT_EQ(JsonError(JsonError::Category::Data, "m \"q\"", 1, 40).debug(), "Error(\"m \\\"q\\\"\", line: 1, column: 40)");
}

}  // namespace
}  // namespace kestrane
