// The compact writer: exact bytes for records, generic values, strings and floats.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "json/codec.hpp"

namespace kestrane {
namespace {

// Pins the exact bytes the writer makes, from whole requests down to single numbers and strings.
// Requests and generic values go through write_json, while the string tests call
// append_json_string directly, which adds a quoted, escaped string to the end of a buffer. The
// later string tests move the escapes across block borders and compare with plainly built
// expectations, since an error there would depend on position.
TEST(Writer, RequestMembersInDeclaredOrderWithAbsentOnesLeftOut) {
  ChatCompletionRequest r;
  r.model = "m";
  EXPECT_EQ(write_json(r), R"({"model":"m","messages":[]})");

  r.messages.push_back(ChatMessage{MessageRole::Tool, "out", "n", "c1", {}});
  r.messages.push_back(ChatMessage{
      MessageRole::Assistant,
      std::vector<ContentPart>{ContentPart::text("a"), ContentPart{ContentPart::Image{ImageUrl{"u", "low"}}}},
      {}, {}, std::vector<ToolCall>{ToolCall{"i", "function", {"f", "{\"a\":1}"}}}});
  // Members are set in the reverse of the expected output order, which shows that the order comes
  // from the writer.
  r.stop = std::vector<std::string>{"END"};
  r.tool_choice = ToolChoice{"auto"};
  r.tools = std::vector<Tool>{Tool{"function", {"f", "d", JsonValue(JsonObject{{"type", "object"}})}}};
  r.stream_options = StreamOptions{true};
  r.stream = false;
  r.max_tokens = 7;
  r.top_p = 1.0f;
  r.temperature = 0.7f;
  EXPECT_EQ(write_json(r),
            R"({"model":"m","messages":[{"role":"tool","content":"out","name":"n","tool_call_id":"c1"},)"
            R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u","detail":"low"}}],)"
            R"("tool_calls":[{"id":"i","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}],)"
            R"("temperature":0.7,"top_p":1.0,"max_tokens":7,"stream":false,"stream_options":{"include_usage":true},)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}}],)"
            R"("tool_choice":"auto","stop":["END"]})");

  r.tool_choice = ToolChoice{ToolChoiceObject{"function", {"f"}}};
  // An empty messages list is still written as [], whereas the optional members disappear once
  // reset.
  r.messages.clear();
  r.tools.reset();
  r.stop.reset();
  r.stream_options.reset();
  r.stream.reset();
  r.max_tokens.reset();
  r.top_p.reset();
  r.temperature.reset();
  EXPECT_EQ(write_json(r), R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})");
}

TEST(Writer, GenericObjectsSortedAtEveryDepth) {
  JsonObject inner{{"b", JsonObject{}}, {"a", JsonArray{JsonValue(nullptr), JsonValue(true), JsonValue("x")}}};
  // Keys sort by byte value: the empty key first, then "B" before the lower-case names. Arrays
  // keep their order.
  JsonValue v(JsonObject{{"z", std::uint64_t{1}}, {"type", inner}, {"B", std::int64_t{-3}}, {"", 0.5}});
  EXPECT_EQ(write_json(v), R"({"":0.5,"B":-3,"type":{"a":[null,true,"x"],"b":{}},"z":1})");
}

TEST(Writer, Numbers) {
  struct Case {
    JsonValue value;
    const char* text;
  };
  // Doubles always show a point or an exponent, which tells them from integers. The rows sit on
  // both sides of each switch to exponent form: 1e15 is written out and 1e16 is not, 0.00001 is
  // and 1e-6 is not. Infinity has no JSON number and becomes null.
  for (const Case& c : {
           Case{JsonValue(0.0), "0.0"}, Case{JsonValue(-0.0), "-0.0"}, Case{JsonValue(1.0), "1.0"},
           Case{JsonValue(0.1), "0.1"}, Case{JsonValue(1e20), "1e20"}, Case{JsonValue(1.5e-7), "1.5e-7"},
           Case{JsonValue(1e16), "1e16"}, Case{JsonValue(1e15), "1000000000000000.0"},
           Case{JsonValue(0.00001), "0.00001"}, Case{JsonValue(0.000001), "1e-6"},
           Case{JsonValue(123.456), "123.456"}, Case{JsonValue(std::numeric_limits<double>::infinity()), "null"},
           Case{JsonValue(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
           Case{JsonValue(std::int64_t{INT64_MIN}), "-9223372036854775808"},
       }) {
    EXPECT_EQ(write_json(c.value), c.text);
  }
}

TEST(Writer, F32InShortestForm) {
  struct Case {
    float value;
    const char* json;   // as written in a request
    const char* plain;  // format_f32_shortest
  };
  // Digits must be the shortest for a float: widened to double first, 0.7f would show as
  // 0.69999998 and more. The plain form drops the ".0" and writes 1e20f out in full.
  for (const Case& c : {
           Case{0.7f, "0.7", "0.7"}, Case{0.123456789f, "0.12345679", "0.12345679"}, Case{1.0f, "1.0", "1"},
           Case{0.3f, "0.3", "0.3"}, Case{0.75f, "0.75", "0.75"}, Case{2.0f, "2.0", "2"},
           Case{-1.5f, "-1.5", "-1.5"}, Case{0.0f, "0.0", "0"}, Case{1e20f, "1e20", "100000000000000000000"},
           Case{1e-7f, "1e-7", "0.0000001"}, Case{16777216.0f, "16777216.0", "16777216"},
       }) {
    ChatCompletionRequest r;
    r.temperature = c.value;
    EXPECT_EQ(write_json(r), std::string(R"({"model":"","messages":[],"temperature":)") + c.json + "}");
    EXPECT_EQ(format_f32_shortest(c.value), c.plain);
  }
}

TEST(Writer, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  for (const Case& c : {
           Case{"plain", R"("plain")"}, Case{"q\"b\\s/", R"("q\"b\\s/")"},
           Case{"\n\r\t\b\f", R"("\n\r\t\b\f")"}, Case{std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
           Case{"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
       }) {
    // Starting from a non-empty buffer shows that the call appends and leaves earlier content
    // alone.
    std::string out = "x";
    append_json_string(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.out);
  }
}

// The writer looks for characters to escape 16 bytes at a time: each must be
// escaped wherever it falls in a block.
TEST(Writer, EscapesAtEveryOffset) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {Case{"\"", R"(\")"}, Case{"\\", R"(\\)"}, Case{"\n", R"(\n)"},
                        Case{std::string(1, '\0'), R"(\u0000)"}, Case{"\x1f", R"(\u001f)"}, Case{"\x7f", "\x7f"},
                        Case{"\xc3\xa9", "\xc3\xa9"}}) {
    // Offsets 0 to 39 pass through two full blocks and into a third. The padding behind grows too,
    // so the distance to the end of the text varies as well.
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string pad(before, 'a');
      std::string out;
      append_json_string(out, pad + c.in + "b" + pad);
      EXPECT_EQ(out, "\"" + pad + c.out + "b" + pad + "\"") << before;
    }
  }
  // A long text whose every byte, or whose last bytes, need the longest escape.
  for (const std::size_t plain : {0, 1, 47, 64}) {
    // Each control byte grows from one byte to six, so 40 of them need 240 bytes of output, far
    // more than the input's length.
    for (const std::size_t controls : {15, 16, 40}) {
      std::string out;
      append_json_string(out, std::string(plain, 'a') + std::string(controls, '\x01'));
      std::string expected = "\"" + std::string(plain, 'a');
      for (std::size_t i = 0; i < controls; ++i) expected += R"(\u0001)";
      EXPECT_EQ(out, expected + "\"") << plain << " " << controls;
    }
  }
}

// Several escapes in one block, with plain runs of every length between them
// and up to the end of the text: the result is the byte-by-byte escape.
TEST(Writer, EscapesCloseTogetherMatchTheByteWiseForm) {
  // Knows just the escapes that the pieces below need. Adding \r, \b or \f to them would need a
  // branch here, because the writer has short forms for those.
  auto byte_wise = [](const std::string& in) {
    std::string out = "\"";
    for (const char ch : in) {
      // Where char is signed, bytes from 0x80 up would be negative and pass for control
      // characters.
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
      else out += ch;
    }
    return out + "\"";
  };
  const std::string pieces[] = {"\"", "\\", "\n", "\t", std::string(1, '\x02')};
  for (std::size_t gap = 0; gap < 18; ++gap) {
    for (std::size_t tail = 0; tail < 18; ++tail) {
      std::string in;
      // Run lengths cycle through 0 to gap: for gap 2 they go 2, 0, 1, 2. With gap 0 the escapes
      // touch each other.
      for (std::size_t i = 0; in.size() < 100; ++i) in += pieces[i % 5] + std::string((gap + i) % (gap + 1), 'a');
      in += std::string(tail, 'z');
      std::string out;
      append_json_string(out, in);
      EXPECT_EQ(out, byte_wise(in)) << gap << " " << tail;
    }
  }
}

}  // namespace
}  // namespace kestrane
