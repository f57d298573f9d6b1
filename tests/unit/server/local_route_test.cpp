// The local context budget and the fast local routing rule.
#include "core/local_route.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/config.hpp"
#include "intent/tool_call_sides.hpp"

namespace kestrane {
namespace {

// Checks how a conversation is priced, cut to a token budget and routed to the local model or away
// from it. Four bytes count as one token, and each message other than system and developer ones
// costs 200 bytes on top of its content. truncate_for_local does the cutting, fit_for_local adds
// the demand that the last user message survives, and fit_request also counts tool definitions. On
// top of these, plan_local_route works from a given classification, while plan_fast_local first
// looks at the kind of request and at remembered tool calls. The helpers build messages of an
// exact size, so budgets can be tested to the byte.
ChatMessage msg(MessageRole role, std::size_t bytes, char fill = 'x') {
  ChatMessage m;
  m.role = role;
  m.content = std::string(bytes, fill);
  return m;
}

constexpr auto S = MessageRole::System;
constexpr auto U = MessageRole::User;
constexpr auto A = MessageRole::Assistant;
constexpr auto T = MessageRole::Tool;
constexpr auto D = MessageRole::Developer;

// Reduces a conversation to its roles, which keeps the tables short. Two messages of the same role
// look alike this way, so a test that must know which one was kept compares whole messages.
std::vector<MessageRole> roles(const std::vector<ChatMessage>& ms) {
  std::vector<MessageRole> r;
  for (const auto& m : ms) r.push_back(m.role);
  return r;
}

TEST(TruncateForLocalTest, WorkedExampleKeepsNewestThatFitAndStartsAtUser) {
  // Each costs 1,200 bytes; 4,000 bytes fit three; the oldest of those is an assistant.
  std::vector<ChatMessage> ms = {msg(U, 1000), msg(U, 1000), msg(A, 1000), msg(U, 1000, 'u'),
                                 msg(A, 1000, 'a')};
  auto out = truncate_for_local(ms, 1000);
  ASSERT_EQ(out.size(), 2u);
  // The fill letters 'u' and 'a' tell these two from the earlier messages of the same role and
  // size, so equality proves that the newest ones were kept.
  EXPECT_EQ(out[0], ms[3]);
  EXPECT_EQ(out[1], ms[4]);
}

// System and developer messages are taken out first, kept at any size and put in front in their
// own order. Their text comes off the budget, without the 200 bytes of overhead. The rest is
// filled from the newest message backwards, and then leading messages are dropped until a user
// message comes first. In "window without user dropped", 800 bytes hold the assistant and tool
// turns at 201 each but not the user turn of 4,200, so nothing remains.
TEST(TruncateForLocalTest, Cases) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    // Tokens are turned into bytes by multiplying by four, which would overflow for the largest
    // value here. The last case expects both messages to be kept, so the product must not wrap to
    // a small budget.
    std::uint64_t max_tokens;
    std::vector<MessageRole> expected;
  };
  const Case cases[] = {
      {"empty", {}, 100, {}},
      {"zero budget keeps system only", {msg(S, 1), msg(U, 0), msg(S, 2)}, 0, {S, S}},
      {"system larger than budget kept, window empty", {msg(S, 5000), msg(U, 1)}, 100, {S}},
      {"system moved first", {msg(U, 1), msg(S, 1), msg(A, 1)}, 1000, {S, U, A}},
      {"window ends with tool after user", {msg(A, 1), msg(U, 1), msg(A, 1), msg(T, 1)}, 1000,
       {U, A, T}},
      {"window without user dropped", {msg(U, 4000), msg(A, 1), msg(T, 1)}, 200, {}},
      // 2 × (100 + 200) = 600 bytes = 150 tokens exactly.
      {"equal to budget fits", {msg(U, 100), msg(U, 100)}, 150, {U, U}},
      {"one byte more leaves it out", {msg(U, 101), msg(U, 100)}, 150, {U}},
      // System text is subtracted from the byte budget: 800 - 100 = 700 fits two of 300.
      {"system reduces budget", {msg(U, 100), msg(S, 100), msg(U, 100), msg(U, 100)}, 200,
       {S, U, U}},
      // Developer messages are instructions like system ones: kept, moved first, subtracted.
      {"developer kept and moved first", {msg(U, 1), msg(D, 1), msg(S, 1), msg(A, 1)}, 1000, {D, S, U, A}},
      {"developer reduces budget", {msg(U, 100), msg(D, 100), msg(U, 100), msg(U, 100)}, 200, {D, U, U}},
      {"developer larger than budget kept", {msg(D, 5000), msg(U, 1)}, 100, {D}},
      {"huge budget does not wrap", {msg(U, 1), msg(A, 1)},
       std::numeric_limits<std::uint64_t>::max(), {U, A}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roles(truncate_for_local(c.messages, c.max_tokens)), c.expected) << c.name;
  }
}

TEST(TruncateForLocalTest, AssistantWithoutContentCostsOverheadOnly) {
  ChatMessage call;
  call.role = A;
  call.content = MessageContent::none();
  // 200 + 1 + 200 bytes: 401 bytes fit both, 400 only the newest (the call), which has no user before it.
  EXPECT_EQ(roles(truncate_for_local({msg(U, 1), call}, 101)), (std::vector<MessageRole>{U, A}));
  EXPECT_EQ(roles(truncate_for_local({msg(U, 1), call}, 100)), (std::vector<MessageRole>{}));
}

// A PNG of the given size as a data URL: signature, IHDR length and type, width, height.
std::string png_url(std::uint32_t width, std::uint32_t height) {
  // The explicit length is needed because the literal holds NUL bytes; without it the string would
  // end at the first one.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    // PNG stores its numbers with the most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  }
  // Filler that brings the header to 29 bytes. The loop below encodes whole groups of three and
  // leaves out the last two bytes, which is harmless as width and height end at byte 24.
  bytes += std::string(5, '\0');
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    // Three bytes form a 24-bit number, which is written as four letters of six bits each, highest
    // first.
    for (int shift = 18; shift >= 0; shift -= 6) b64 += alphabet[(n >> shift) & 63];
  }
  return "data:image/png;base64," + b64;
}

// Encodes all of the given bytes, unlike png_url, which drops an incomplete last group. The input
// is filled up with NULs to a multiple of three so that no "=" padding is needed; the decoded data
// can therefore end in one or two extra zero bytes.
std::string base64_url(std::string_view mime, std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string padded(bytes);
  while (padded.size() % 3 != 0) padded += '\0';
  std::string b64;
  for (std::size_t i = 0; i < padded.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(padded[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(padded[i + 1])} << 8) |
                            static_cast<unsigned char>(padded[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) b64 += alphabet[(n >> shift) & 63];
  }
  return "data:" + std::string(mime) + ";base64," + b64;
}

TEST(ImageEstimateTest, SizeFromTheHeaderElseAFixedEstimate) {
  // JPEG: SOI, an APP0 segment of 16 bytes, then SOF0 with height 600, width 800.
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
                   "\xFF\xC0\x00\x11\x08\x02\x58\x03\x20\x03", 31);
  std::string gif("GIF89a\x40\x01\xC8\x00\0\0", 12);  // 320 × 200
  // VP8X stores each dimension minus one, so a reader has to add one to get 800 × 600.
  std::string webp("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\x1f\x03\0\x57\x02\0", 30);  // 800 × 600
  struct Case {
    const char* name;
    std::string url;
    // Width times height divided by 750, rounded up: 320 × 200 is 64,000 pixels, or 85.3, and
    // gives 86. A size that cannot be read from the URL itself gives the fixed estimate, and so
    // does a width of zero, which would otherwise make the image free.
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"png 100x75", png_url(100, 75), 10},
      {"png rounds up", png_url(751, 1), 2},
      {"jpeg behind app0", base64_url("image/jpeg", jpeg), 640},
      {"gif", base64_url("image/gif", gif), 86},
      {"webp vp8x", base64_url("image/webp", webp), 640},
      {"remote url", "https://example.com/a.png", kUnknownImageTokens},
      {"not base64", "data:image/png,raw", kUnknownImageTokens},
      {"unknown format", base64_url("image/bmp", "BM\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"), kUnknownImageTokens},
      {"zero width", png_url(0, 10), kUnknownImageTokens},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_tokens(ImageUrl{c.url, {}}), c.tokens) << c.name;
  }
}

TEST(TruncateForLocalTest, ImagesAndToolCallsCountTowardsTheBudget) {
  ChatMessage img;
  img.role = U;
  // 750 × 4 pixels: 4 tokens, 16 bytes, plus the 200 of the message.
  img.content = std::vector<ContentPart>{ContentPart::image(png_url(750, 4))};
  EXPECT_EQ(message_prompt_bytes(img), 16u);
  EXPECT_EQ(truncate_for_local({img, img}, 108).size(), 2u);  // 432 bytes
  // 107 tokens are 428 bytes, four short of the 432 that two messages of 216 need, so the older
  // one goes.
  EXPECT_EQ(truncate_for_local({img, img}, 107).size(), 1u);
  // An image of unknown size costs the fixed estimate.
  img.content = std::vector<ContentPart>{ContentPart::image("https://x/y.png")};
  EXPECT_EQ(message_prompt_bytes(img), kUnknownImageTokens * kBytesPerToken);

  ChatMessage call;
  call.role = A;
  call.content = MessageContent::none();
  call.tool_calls = std::vector<ToolCall>{ToolCall{"c1", "function", {"read_file", "{\"path\":\"a\"}"}}};
  // The function name read_file has 9 bytes and its arguments have 12; the call id and the type
  // are not counted. The 200 bytes per message are not part of this figure either, as
  // truncate_for_local adds them itself.
  EXPECT_EQ(message_prompt_bytes(call), 9u + 12u);
  // Reserved bytes (tool definitions) come off the budget like system text.
  EXPECT_EQ(truncate_for_local({msg(U, 100)}, 75, 0).size(), 1u);
  // 75 tokens are 300 bytes, exactly the 100 + 200 of the message, so a single reserved byte
  // pushes it out.
  EXPECT_EQ(truncate_for_local({msg(U, 100)}, 75, 1).size(), 0u);
}

// The remaining quarter of the context is left out of the prompt budget. For 5 the exact value is
// 3.75, which must come out as 3 and not 4.
TEST(FastRouteBudgetTest, ThreeQuartersRoundedDown) {
  EXPECT_EQ(fast_route_budget(8192), 6144u);
  EXPECT_EQ(fast_route_budget(5), 3u);
  EXPECT_EQ(fast_route_budget(0), 0u);
}

// Makes a classification by hand, so that routing can be tested with chosen confidences, NaN
// included, and without depending on what the classifier makes of a text.
IntentClassification cls(Intent intent, float confidence) {
  IntentClassification c;
  c.intent = intent;
  c.confidence = confidence;
  return c;
}

ChatCompletionRequest request(std::string model, std::vector<ChatMessage> messages) {
  ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages = std::move(messages);
  // A set value that the tests can look for later: it shows that fields other than the model and
  // the messages are carried into the planned request.
  r.temperature = 0.5f;
  return r;
}

// Naming llm.model decides before intent, confidence and size are looked at. The 100,000 bytes are
// far over the budget and 0.1 is a low confidence, yet the request goes local uncut and may not
// fall back to remote.
TEST(FastRouteTest, NamingTheLocalModelGoesThereUnchangedAndMustStay) {
  Config config;
  auto r = request(config.llm.model, {msg(U, 100000)});
  auto plan = plan_local_route(config, r, cls(Intent::Architecture, 0.1f), RoutePath::Plain);
  EXPECT_EQ(plan.kind, LocalPlan::Kind::Local);
  EXPECT_TRUE(plan.must_stay_local);
  EXPECT_FALSE(plan.log_line);
  EXPECT_EQ(plan.request, r);
  EXPECT_EQ(plan.reason, "explicit model=" + config.llm.model + " is llm.model");
}

TEST(FastRouteTest, FastLocalFitsTheConversationAndLogsPerPath) {
  Config config;
  config.routing.fast_local_intents = {"meta", "shell"};
  for (RoutePath path : {RoutePath::Plain, RoutePath::Streaming}) {
    auto r = request("gpt-x", {msg(A, 10), msg(U, 10), msg(S, 3)});
    // The plan has to work on its own copy. The caller's request must stay whole, since it is what
    // goes remote if the local model cannot take it.
    const auto before = r;
    auto plan = plan_local_route(config, r, cls(Intent::Shell, 0.8f), path);
    EXPECT_EQ(plan.kind, LocalPlan::Kind::Local);
    EXPECT_FALSE(plan.must_stay_local);
    EXPECT_EQ(r, before);
    EXPECT_EQ(plan.request.model, config.llm.model);
    // The assistant turn fits the budget but is dropped because the window must start at a user
    // message, hence "messages 2/3". The prompt figure counts what is kept: 3 bytes of system text
    // plus 10 + 200 make 213, or 54 tokens rounded up.
    EXPECT_EQ(roles(plan.request.messages), (std::vector<MessageRole>{S, U}));
    EXPECT_EQ(plan.request.temperature, 0.5f);
    ASSERT_TRUE(plan.log_line);
    EXPECT_EQ(*plan.log_line, path == RoutePath::Plain
                                  ? "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 2/3; "
                                    "reason: fast_local SHELL 0.80; prompt 54 tokens ≤ budget 6,144"
                                  : "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 2/3; "
                                    "reason: fast_local SHELL 0.80; prompt 54 tokens ≤ budget 6,144");
    // The reason is the same on both paths; only the log line around it names the path.
    EXPECT_EQ(plan.reason, "fast_local SHELL 0.80; prompt 54 tokens ≤ budget 6,144");
  }
}

TEST(FastRouteTest, NoFitKeepsTheRequestWithPathText) {
  Config config;
  config.llm.max_context = 100;  // 75 tokens = 300 bytes
  for (RoutePath path : {RoutePath::Plain, RoutePath::Streaming}) {
    auto r = request("gpt-x", {msg(U, 500), msg(U, 500)});
    auto plan = plan_local_route(config, r, cls(Intent::Meta, 0.9f), path);
    EXPECT_EQ(plan.kind, LocalPlan::Kind::NoFit);
    ASSERT_TRUE(plan.log_line);
    // The 175 tokens are the last user message alone, 500 + 200 bytes, and not the 350 of both.
    // That message is the least the local model would have to get, and it is already over the
    // budget of 75.
    EXPECT_EQ(*plan.log_line,
              path == RoutePath::Plain
                  ? "Fast routing (non-stream): intent=META conf=0.90 — all 2 messages exceed local budget, "
                    "falling back; reason: fallback no_fit: fast_local META 0.90; prompt 175 tokens > budget 75"
                  : "Fast routing: intent=META conf=0.90 — all 2 messages exceed local budget, falling back "
                    "to remote; reason: fallback no_fit: fast_local META 0.90; prompt 175 tokens > budget 75");
  }
}

// The conversation the local model gets must still hold the question, whole.
TEST(FitForLocalTest, HoldsTheLastUserMessageOrNothing) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::uint64_t tokens;
    // nullopt means that the conversation does not fit, which differs from a result holding only
    // system messages.
    std::optional<std::vector<MessageRole>> kept;
  };
  // Messages after the question count too: a tool result of 5,200 bytes against a budget of 1,200
  // leaves no window that reaches back to the question. Where there is no user message, there is
  // no question to lose, so the system text alone is accepted, while an empty conversation is
  // refused.
  const Case cases[] = {
      // A large system prompt fills the budget: the question would be lost.
      {"system prompt crowds out the question", {msg(S, 27000), msg(U, 100)}, 6144, std::nullopt},
      {"system-only result", {msg(S, 10), msg(U, 5000)}, 25, std::nullopt},
      {"question fits beside the system prompt", {msg(S, 1000), msg(U, 100)}, 6144,
       std::vector<MessageRole>{S, U}},
      {"older turns dropped, question kept", {msg(U, 3000), msg(A, 3000), msg(U, 100), msg(A, 100)}, 300,
       std::vector<MessageRole>{U, A}},
      {"tool turn after the question", {msg(U, 100), msg(A, 10), msg(T, 10)}, 300,
       std::vector<MessageRole>{U, A, T}},
      {"tool result too large for the window", {msg(U, 100), msg(A, 10), msg(T, 5000)}, 300, std::nullopt},
      {"exactly the budget", {msg(U, 200)}, 100, std::vector<MessageRole>{U}},
      {"one byte over", {msg(U, 201)}, 100, std::nullopt},
      {"no user message at all", {msg(S, 10), msg(A, 10)}, 100, std::vector<MessageRole>{S}},
      {"empty conversation", {}, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = fit_for_local(c.messages, c.tokens);
    // Once both sides are known to agree, *c.kept can be read whenever out holds a value.
    ASSERT_EQ(out.has_value(), c.kept.has_value()) << c.name;
    if (out) {
      EXPECT_EQ(roles(*out), *c.kept) << c.name;
    }
  }
}

// A fast intent needs its name in the list and a confidence that reaches the threshold, with
// equality enough: 0.8 passes at 0.8 and 0.79 does not. Names match in any letter case but
// otherwise exactly, so "SHELL " with its trailing space matches nothing. An empty list keeps
// everything remote even at threshold 0. With an intent in both lists the local-only rule wins and
// the plan must stay local.
TEST(FastRouteTest, ListsAndThresholdDecide) {
  struct Case {
    std::vector<std::string> fast;
    std::vector<std::string> local_only;
    float threshold;
    IntentClassification c;
    LocalPlan::Kind expected;
    bool must_stay;
  };
  // Comparisons with NaN are false, so NaN on either side must lead to Remote. A check turned
  // around to "reject if below the threshold" would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using K = LocalPlan::Kind;
  const Case cases[] = {
      {{"SHELL", "META"}, {}, 0.8f, cls(Intent::Shell, 0.8f), K::Local, false},
      {{"ShElL"}, {}, 0.8f, cls(Intent::Shell, 0.9f), K::Local, false},
      {{"SHELL"}, {}, 0.8f, cls(Intent::Shell, 0.79f), K::Remote, false},
      {{"SHELL"}, {}, 0.8f, cls(Intent::Meta, 0.99f), K::Remote, false},
      {{}, {}, 0.0f, cls(Intent::Shell, 1.0f), K::Remote, false},
      {{"SHELL "}, {}, 0.8f, cls(Intent::Shell, 0.9f), K::Remote, false},
      {{"SIMPLE_CODE"}, {}, 0.7f, cls(Intent::SimpleCode, 0.7f), K::Local, false},
      {{"SHELL"}, {}, nan, cls(Intent::Shell, 0.9f), K::Remote, false},
      {{"SHELL"}, {}, 0.1f, cls(Intent::Shell, nan), K::Remote, false},
      // A local-only intent goes local at any confidence, and must stay there.
      {{}, {"debug"}, 0.8f, cls(Intent::Debug, 0.3f), K::Local, true},
      {{"DEBUG"}, {"DEBUG"}, 0.8f, cls(Intent::Debug, 0.9f), K::Local, true},
      {{}, {"DEBUG"}, 0.8f, cls(Intent::Shell, 0.9f), K::Remote, false},
  };
  for (const Case& c : cases) {
    Config config;
    config.routing.fast_local_intents = c.fast;
    config.routing.local_only_intents = c.local_only;
    config.routing.confidence_threshold = c.threshold;
    auto r = request("gpt-x", {msg(U, 10)});
    auto plan = plan_local_route(config, r, c.c, RoutePath::Plain);
    EXPECT_EQ(plan.kind, c.expected) << c.c.intent.name() << " " << c.c.confidence;
    EXPECT_EQ(plan.must_stay_local, c.must_stay) << c.c.intent.name();
    // In this table a plan that goes remote leaves log_line empty; one that goes local has a line
    // to log.
    EXPECT_EQ(plan.log_line.has_value(), c.expected == K::Local) << c.c.intent.name();
    // A local-only intent gives the "explicit " prefix as well, just like a request that names the
    // local model.
    EXPECT_TRUE(plan.reason.starts_with(c.must_stay    ? "explicit "
                                        : c.expected == K::Local ? "fast_local "
                                                                 : "pipeline "))
        << plan.reason;
  }
}

// The last pair differs only by 0x20 in its second byte, the same bit that separates upper and
// lower case in ASCII. Folding that bit in every byte would make the two letters equal.
TEST(AsciiIequalsTest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("SHELL", "shell"));
  EXPECT_FALSE(ascii_iequals("SHELL", "shel"));
  EXPECT_FALSE(ascii_iequals("A_B", "a-b"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É vs é stay distinct
}

}  // namespace
}  // namespace kestrane

namespace kestrane {
namespace {

// Unlike msg, it takes real text, which the classification reads, and a call id, which ties a tool
// result to the call that the memory knows.
ChatMessage text_msg(MessageRole role, std::string text, std::optional<std::string> call_id = {}) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(text);
  m.tool_call_id = std::move(call_id);
  return m;
}

// One tool whose definition is about `bytes` long, as agents send 6 to 39 KB of them.
std::vector<Tool> tools_of(std::size_t bytes) {
  Tool t;
  t.type = "function";
  t.function.name = "Read";
  t.function.description = std::string(bytes, 'd');
  return {t};
}

// fit_request takes the size of the context, not a budget, and applies the three quarters itself.
// It reports the prompt size even if the request does not fit, so that the reason can state both
// numbers.
TEST(FitRequestTest, ToolsAndInstructionsCountInThePrompt) {
  ChatCompletionRequest r;
  r.messages = {text_msg(MessageRole::System, std::string(7000, 's')),
                text_msg(MessageRole::User, "list the files in src")};
  // 7,000 + 221 bytes of messages fit 6,144 tokens; 31 KB of tools more do not.
  LocalFit fit = fit_request(r, 8192);
  ASSERT_TRUE(fit.messages);
  EXPECT_EQ(fit.prompt_tokens, 1806u);  // (7,000 + 21 + 200) / 4, rounded up
  EXPECT_EQ(fit.budget_tokens, 6144u);
  r.tools = tools_of(31000);
  // 8 and 4 are the lengths of "function" and "Read". With the description and the 73 bytes on
  // top, the definition comes to the 31,085 bytes used below.
  EXPECT_EQ(tool_definition_bytes(*r.tools), 73u + 8u + 4u + 31000u);
  fit = fit_request(r, 8192);
  EXPECT_FALSE(fit.messages);
  EXPECT_EQ(fit.prompt_tokens, 9577u);  // (7,221 + 31,085) / 4, rounded up
  // Nothing but the context changes here: the 9,577 tokens that were over 6,144 are well within
  // 24,576.
  fit = fit_request(r, 32768);
  ASSERT_TRUE(fit.messages);
  EXPECT_EQ(fit.budget_tokens, 24576u);
}

// The model name comes first, then the class of the request, and the intent only for ordinary
// requests. That is why the row naming the local model is Ordinary and stays local although its
// last message answers a remote call.
TEST(PlanFastLocalTest, ClassesDecideBeforeIntents) {
  using M = MessageRole;
  using K = LocalPlan::Kind;
  // The contexts in the table point to this object, so it must outlive them.
  ToolCallSides sides;
  sides.remember("call_local", Side::Local);
  sides.remember("call_remote", Side::Remote);
  // Text that an agent adds to the user's message. It mentions a shell and a script, which must
  // not count as the user's words when the intent is found; its bytes do count in the prompt size.
  const std::string reminder =
      "<system-reminder>\nShell: bash\nRun any Python script with `uv run`.\n</system-reminder>";
  const std::vector<ChatMessage> loop = {text_msg(M::User, "list the files in src"),
                                         text_msg(M::Assistant, "")};
  // Takes the conversation by value, so the shared loop stays as it is for the other rows.
  auto with = [](std::vector<ChatMessage> ms, ChatMessage m) {
    ms.push_back(std::move(m));
    return ms;
  };
  struct Case {
    const char* name;
    std::string model;
    std::vector<ChatMessage> messages;
    std::size_t tool_bytes;  // 0: no tools
    // Holds the remembered calls, the context size that the model reported and whether it is known
    // to be down. A reported size of 0 leaves the configured one in force; the default {} has no
    // memory, so its call ids are unknown.
    LocalRouteContext context;
    bool auxiliary_to_local;
    K kind;
    RequestClass request_class;
    std::string reason;  // exact, or a prefix ending in "…"
  };
  const Config defaults;
  // The token counts can be worked out by hand. In the first row the user turn costs 221 bytes,
  // the empty assistant turn 200, the tool result 203 and the tool definition 2,085: 2,709 bytes,
  // or 678 tokens. In the "main loop list" rows the reminder has 85 bytes, the request 22 with its
  // line break, the overhead is 200 and the tools take 31,085, which makes 7,848 tokens.
  const Case cases[] = {
      {"continuation of a local call", "claude-sonnet-4-5", with(loop, text_msg(M::Tool, "a\nb", "call_local")),
       2000, {&sides, 0, false}, true, K::Local, RequestClass::ToolContinuation,
       "tool_continuation call_local local; prompt 678 tokens ≤ budget 6,144"},
      {"continuation of a remote call", "claude-sonnet-4-5", with(loop, text_msg(M::Tool, "a", "call_remote")),
       2000, {&sides, 0, false}, true, K::Remote, RequestClass::ToolContinuation,
       "tool_continuation call_remote remote"},
      {"unknown call", "gpt-5", with(loop, text_msg(M::Tool, "a", "call_x")), 2000, {&sides, 0, false}, true,
       K::Remote, RequestClass::ToolContinuation, "tool_continuation call_x unknown: remote"},
      {"no memory", "gpt-5", with(loop, text_msg(M::Tool, "a", "call_local")), 2000, {}, true, K::Remote,
       RequestClass::ToolContinuation, "tool_continuation call_local unknown: remote"},
      {"local call whose answer no longer fits", "gpt-5",
       with(loop, text_msg(M::Tool, std::string(30000, 'x'), "call_local")), 2000, {&sides, 0, false}, true,
       K::NoFit, RequestClass::ToolContinuation, "fallback no_fit: tool_continuation call_local local; prompt 8,177 tokens > budget 6,144"},
      {"the local model named keeps the continuation local", defaults.llm.model,
       with(loop, text_msg(M::Tool, "a", "call_remote")), 2000, {&sides, 0, false}, true, K::Local,
       RequestClass::Ordinary, "explicit model=" + defaults.llm.model + " is llm.model"},
      {"auxiliary", "claude-3-5-haiku-20241022",
       {text_msg(M::System, "You are a title generator"), text_msg(M::User, "list the files")}, 0,
       {&sides, 0, false}, true, K::Local, RequestClass::Auxiliary,
       "auxiliary model=claude-3-5-haiku-20241022 pattern=*haiku*; prompt 60 tokens ≤ budget 6,144"},
      {"auxiliary, local model down", "gpt-4o-mini", {text_msg(M::User, "title")}, 0, {&sides, 0, true}, true,
       K::Remote, RequestClass::Auxiliary,
       "auxiliary model=gpt-4o-mini pattern=*-mini remote: the local model does not answer"},
      {"auxiliary, setting off", "gpt-4o-mini", {text_msg(M::User, "title")}, 0, {&sides, 0, false}, false,
       K::Remote, RequestClass::Auxiliary,
       "auxiliary model=gpt-4o-mini pattern=*-mini remote: routing.auxiliary-to-local is off"},
      {"auxiliary too large", "gpt-4o-mini", {text_msg(M::User, std::string(30000, 't'))}, 0,
       {&sides, 0, false}, true, K::NoFit, RequestClass::Auxiliary,
       "fallback no_fit: auxiliary model=gpt-4o-mini pattern=*-mini; prompt 7,550 tokens > budget 6,144"},
      // Claude Code's main loop: its reminder names shell commands, the user asks to read a file.
      {"main loop read-a-file", "claude-sonnet-4-5",
       {text_msg(M::User, reminder + "\nread src/main.cpp and tell me what it does")}, 31000, {&sides, 0, false},
       true, K::Remote, RequestClass::Ordinary, "pipeline UNKNOWN 0.30"},
      {"main loop list, 8,192 context", "claude-sonnet-4-5", {text_msg(M::User, reminder + "\nlist the files in src")},
       31000, {&sides, 0, false}, true, K::NoFit, RequestClass::Ordinary,
       "fallback no_fit: fast_local SHELL 0.80 keyword=list the; prompt 7,848 tokens > budget 6,144"},
      {"main loop list, reported 32,768 context", "claude-sonnet-4-5",
       {text_msg(M::User, reminder + "\nlist the files in src")}, 31000, {&sides, 32768, false}, true, K::Local,
       RequestClass::Ordinary, "fast_local SHELL 0.80 keyword=list the; prompt 7,848 tokens ≤ budget 24,576"},
      {"reminder only, after an assistant turn", "claude-sonnet-4-5",
       {text_msg(M::User, "hi"), text_msg(M::Assistant, "hello"), text_msg(M::User, reminder)}, 31000,
       {&sides, 0, false}, true, K::Remote, RequestClass::Ordinary,
       "pipeline unclassified: no words of the user in the last user message"},
  };
  for (const Case& c : cases) {
    Config config;
    config.routing.auxiliary_to_local = c.auxiliary_to_local;
    ChatCompletionRequest r;
    r.model = c.model;
    r.messages = c.messages;
    // With 0 the field stays unset, which is not the same as sending an empty list of tools.
    if (c.tool_bytes != 0) r.tools = tools_of(c.tool_bytes);
    const LocalPlan plan = plan_fast_local(config, r, /*streaming=*/false, c.context);
    EXPECT_EQ(plan.kind, c.kind) << c.name;
    EXPECT_EQ(plan.request_class, c.request_class) << c.name;
    EXPECT_EQ(plan.reason, c.reason) << c.name;
    if (plan.kind == K::Local) {
      // Only the model name is replaced for the local call. The tools must arrive unchanged, or
      // the model could not go on with the calls that the conversation refers to.
      EXPECT_EQ(plan.request.model, config.llm.model) << c.name;
      EXPECT_EQ(plan.request.tools, r.tools) << c.name;
    }
    // Every plan that a class decided says so at INFO.
    if (c.request_class != RequestClass::Ordinary) {
      // This covers the remote and no-fit outcomes of a class as well, unlike an intent that goes
      // remote, for which no line is demanded.
      ASSERT_TRUE(plan.log_line) << c.name;
      EXPECT_NE(plan.log_line->find(plan.reason), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrane
