// Documents read and written back: the canonical form, and stability over generated requests.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "json/codec.hpp"

namespace kestrane {
namespace {

// Runs request JSON through the reader and the writer and compares bytes, in three ways. A table
// pairs an input with the exact text expected back. Then seeded random records are written, read
// and written again, so both the record and its text must survive the trip. The last tests read
// long message texts from a shared buffer and check when the content holds on to its JSON form,
// and that holding or dropping that form never shows in the output.
struct RoundTrip {
  const char* in;
  const char* out;
};

class RequestRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(RequestRoundTrip, IsWrittenBackInCanonicalForm) {
  const auto r = read_chat_request(GetParam().in);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(write_json(*r), GetParam().out);
}

// Joined to the neighbouring literals at compile time, so each row has to close the messages array
// itself.
#define PRE R"({"model":"m","messages":[)"
// Typed members come back in declared order and unknown ones such as "user" vanish, while the
// free-form "parameters" keep every key, sorted. Floats are cut to the shortest 32-bit form,
// 0.123456789 to 0.12345679. In generic values 12345678901234567890 still fits 64 unsigned bits
// and stays exact, but 123456789012345678901 does not and becomes the double
// 1.2345678901234568e20. For a repeated key the last value wins, so "k" ends as "w".
INSTANTIATE_TEST_SUITE_P(
    Table, RequestRoundTrip,
    testing::Values(
        RoundTrip{R"({"messages":[],"user":"u","model":"m","response_format":{"type":"json"}})",
                  R"({"model":"m","messages":[]})"},
        RoundTrip{PRE R"(],"stop":["END"]})", PRE R"(],"stop":["END"]})"},
        RoundTrip{PRE R"({"role":"user","content":""}]})", PRE R"({"role":"user","content":""}]})"},
        RoundTrip{PRE R"({"role":"user","content":[]}]})", PRE R"({"role":"user","content":[]}]})"},
        RoundTrip{PRE R"({"content":[{"image_url":{"url":"x"},"type":"image_url"}],"role":"user"}]})",
                  PRE R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]}]})"},
        RoundTrip{PRE R"({"role":"user","content":[{"type":"image_url","image_url":{"detail":"low","url":"x"}}]}]})",
                  PRE R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"x","detail":"low"}}]}]})"},
        RoundTrip{PRE R"(],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
                      R"("parameters":{"type":"object","properties":{"b":{},"a":{}}}}}]})",
                  PRE R"(],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
                      R"("parameters":{"properties":{"a":{},"b":{}},"type":"object"}}}]})"},
        RoundTrip{PRE R"(],"temperature":0.7,"top_p":0.123456789,"max_tokens":0})",
                  PRE R"(],"temperature":0.7,"top_p":0.12345679,"max_tokens":0})"},
        RoundTrip{PRE R"(],"temperature":1,"top_p":-0})", PRE R"(],"temperature":1.0,"top_p":-0.0})"},
        RoundTrip{PRE R"(],"tool_choice":"auto"})", PRE R"(],"tool_choice":"auto"})"},
        RoundTrip{PRE R"(],"tool_choice":{"function":{"name":"f"},"type":"function"}})",
                  PRE R"(],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
        RoundTrip{PRE R"({"role":"user","content":"\u00e9\/\u2028\ud83d\ude00\u0007"}]})",
                  PRE "{\"role\":\"user\",\"content\":\"\xc3\xa9/\xe2\x80\xa8\xf0\x9f\x98\x80\\u0007\"}]}"},
        RoundTrip{PRE R"(],"tools":[{"type":"t","function":{"name":"f","description":"",)"
                      R"("parameters":[1.50,-0,1E2,12345678901234567890,123456789012345678901,{"k":"v","k":"w"}]}}]})",
                  PRE R"(],"tools":[{"type":"t","function":{"name":"f","description":"",)"
                      R"("parameters":[1.5,-0.0,100.0,12345678901234567890,1.2345678901234568e20,{"k":"w"}]}}]})"}));
#undef PRE

// Generated requests: reading what was written gives the same record, and
// writing that record again gives the same bytes.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  ChatCompletionRequest request() {
    ChatCompletionRequest r;
    r.model = text();
    const int n = pick(6);
    for (int i = 0; i < n; ++i) r.messages.push_back(message());
    if (coin()) r.temperature = real32();
    if (coin()) r.top_p = real32();
    if (coin()) r.max_tokens = static_cast<std::uint32_t>(rng_());
    // The first draw decides presence and the second the value, so absent, true and false all
    // occur.
    if (coin()) r.stream = coin();
    if (coin()) r.stream_options = StreamOptions{coin()};
    if (coin()) {
      std::vector<Tool> tools;
      // The count is drawn once and may be 0, which gives a list that is present but empty; it
      // must not come back as an absent one.
      for (int i = pick(3); i > 0; --i) tools.push_back(Tool{text(), ToolFunction{text(), text(), value(3)}});
      r.tools = std::move(tools);
    }
    if (coin()) {
      r.tool_choice = coin() ? ToolChoice{text()} : ToolChoice{ToolChoiceObject{text(), {text()}}};
    }
    if (coin()) {
      std::vector<std::string> stop;
      for (int i = pick(3); i > 0; --i) stop.push_back(text());
      r.stop = std::move(stop);
    }
    return r;
  }

 private:
  bool coin() { return rng_() & 1; }
  // The upper bound is included: pick(3) gives 0 to 3.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n + 1)); }

  std::string text() {
    // Pieces are whole UTF-8 sequences of one to four bytes, so any joining of them is valid
    // UTF-8. The NUL needs the counted constructor, since a plain literal would end at it and add
    // nothing.
    static const std::vector<std::string> kPieces = {
        "a", "Z", " ", "\"", "\\", "/", "\n", "\t", std::string(1, '\0'), "\x1f", "\xc3\xa9", "\xe2\x86\x92",
        "\xf0\x9f\x98\x80", "{", "}", "0", "SHELL"};
    std::string out;
    for (int i = pick(8); i > 0; --i) out += kPieces[rng_() % kPieces.size()];
    return out;
  }

  float real32() {
    switch (pick(3)) {
      case 0: return static_cast<float>(rng_() % 2001) / 1000.0f;
      // The mask clears the sign and the lowest exponent bit, so the exponent is never all ones,
      // the pattern of infinity and NaN.
      case 1: return std::bit_cast<float>(static_cast<std::uint32_t>(rng_() & 0x7f7fffff));  // finite
      // A draw of 0 gives -0.0, which has to keep its sign in the text.
      case 2: return -static_cast<float>(rng_() % 100);
      default: return 0.5f;
    }
  }

  JsonValue value(int depth) {
    // Choices 0 to 5 are scalars and 6 to 8 containers. At depth 0 only scalars can be drawn,
    // which ends the recursion: value(3) nests at most three containers.
    switch (pick(depth > 0 ? 8 : 5)) {
      case 0: return JsonValue(nullptr);
      case 1: return JsonValue(coin());
      case 2: return JsonValue(static_cast<std::uint64_t>(rng_()) << (rng_() % 32));
      // Runs from -1 to -1000000, never reaching zero, so it does not overlap the unsigned
      // integers of case 2.
      case 3: return JsonValue(-static_cast<std::int64_t>(rng_() % 1000000) - 1);
      case 4: {
        double d = std::bit_cast<double>((static_cast<std::uint64_t>(rng_()) << 32) | rng_());
        // Infinity would be written as null and NaN never equals itself, so neither could pass the
        // comparison of records.
        if (!std::isfinite(d)) d = 0.25;
        return JsonValue(d);
      }
      case 5: return JsonValue(text());
      case 6: {
        JsonArray a;
        for (int i = pick(3); i > 0; --i) a.push_back(value(depth - 1));
        return JsonValue(std::move(a));
      }
      default: {
        JsonObject o;
        // A key drawn twice replaces the earlier value, so the object may be smaller than the
        // count.
        for (int i = pick(3); i > 0; --i) o.insert_or_assign(text(), value(depth - 1));
        return JsonValue(std::move(o));
      }
    }
  }

  ChatMessage message() {
    ChatMessage m;
    m.role = static_cast<MessageRole>(pick(3));
    if (coin()) {
      m.content = text();
    } else {
      std::vector<ContentPart> parts;
      for (int i = pick(3); i > 0; --i) {
        if (coin()) {
          parts.push_back(ContentPart::text(text()));
        } else {
          parts.push_back(ContentPart{ContentPart::Image{ImageUrl{text(), coin() ? std::optional(text()) : std::nullopt}}});
        }
      }
      m.content = std::move(parts);
    }
    if (coin()) m.name = text();
    if (coin()) m.tool_call_id = text();
    if (coin()) {
      std::vector<ToolCall> calls;
      for (int i = pick(2); i > 0; --i) calls.push_back(ToolCall{text(), text(), {text(), text()}});
      m.tool_calls = std::move(calls);
    }
    return m;
  }

  // All draws share this state, so adding or removing one anywhere changes every request generated
  // after it.
  std::mt19937 rng_;
};

TEST(RequestProperty, ReadWriteReadIsStable) {
  Generator gen(20240613);
  for (int i = 0; i < 2000; ++i) {
    const ChatCompletionRequest original = gen.request();
    const std::string written = write_json(original);
    const auto back = read_chat_request(written);
    ASSERT_TRUE(back.ok()) << back.error().display() << "\n" << written;
    // -0.0 and 0.0 compare equal, NaN never occurs: equality of records is exact enough.
    ASSERT_EQ(*back, original) << written;
    // Comparing bytes also catches a zero whose sign was lost in reading, which the comparison of
    // records lets through.
    ASSERT_EQ(write_json(*back), written);
  }
}

// A long text is written back from the JSON it was read from when its escapes
// are the writer's own; the bytes must be those the writer makes of the text.
struct KeptForm {
  const char* escapes;  // JSON text repeated to make a long literal
  // Whether json_form() should be non-empty after reading.
  bool kept;
};

class LongTextForm : public testing::TestWithParam<KeptForm> {};

TEST_P(LongTextForm, IsWrittenAsTheWriterWritesTheText) {
  std::string literal;
  while (literal.size() < 300) literal += std::string("line ") + GetParam().escapes;
  auto in = std::make_shared<const std::string>(R"({"model":"m","messages":[{"role":"user","content":")" + literal +
                                                R"("}]})");
  const auto r = read_chat_request(in);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->messages[0].content.json_form().empty(), !GetParam().kept);

  in.reset();  // the content keeps the text it was read from
  // Asking the mutable copy for its text drops its form, while *r keeps its own. Both must still
  // compare equal and give the same bytes, one from the kept JSON and one by escaping the text
  // afresh.
  ChatCompletionRequest dropped = *r;
  (void)dropped.messages[0].content.text();
  ASSERT_TRUE(dropped.messages[0].content.json_form().empty());
  EXPECT_EQ(dropped, *r);
  EXPECT_EQ(write_json(*r), write_json(dropped));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongTextForm,
    testing::Values(KeptForm{R"(\"q\" \\ \n\t\r\b\f \u001b \u0000 )", false},
                    KeptForm{R"(\"q\" \\ \n\t\r\b\f é )", true},
                    KeptForm{R"(a\/b )", false},
                    KeptForm{R"(\u0041 )", false},
                    KeptForm{R"(\u001B )", false},
                    KeptForm{R"(\ud83d\ude00 )", false},
                    KeptForm{R"(\u00e9 )", false},
                    KeptForm{"plain ", false}));

TEST(LongTextForm, ChangingTheTextDropsTheForm) {
  std::string literal;
  while (literal.size() < 300) literal += R"(say \"hi\"\n)";
  const auto r = read_chat_request(std::make_shared<const std::string>(
      R"({"model":"m","messages":[{"role":"user","content":")" + literal + R"("}]})"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  ChatCompletionRequest changed = *r;
  *changed.messages[0].content.text() += "!";
  const std::string out = write_json(changed);
  // The added mark must follow the last escape; output taken from the old form would lack it.
  EXPECT_NE(out.find(R"(\n!"}]})"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrane
