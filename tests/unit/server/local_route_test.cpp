// The local context budget and the fast local routing rule.
#include "core/local_route.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/config.hpp"

namespace kestrane {
namespace {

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
  EXPECT_EQ(out[0], ms[3]);
  EXPECT_EQ(out[1], ms[4]);
}

TEST(TruncateForLocalTest, Cases) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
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

TEST(TruncateForLocalTest, ImageOnlyPartsCostOverheadOnly) {
  ChatMessage img;
  img.role = U;
  img.content = std::vector<ContentPart>{ContentPart::image("data:x"), ContentPart::image("y")};
  // 200 bytes = 50 tokens: exactly one image-only message fits.
  EXPECT_EQ(truncate_for_local({img, img}, 50).size(), 1u);
  EXPECT_EQ(truncate_for_local({img, img}, 100).size(), 2u);
}

TEST(FastRouteBudgetTest, ThreeQuartersRoundedDown) {
  EXPECT_EQ(fast_route_budget(8192), 6144u);
  EXPECT_EQ(fast_route_budget(5), 3u);
  EXPECT_EQ(fast_route_budget(0), 0u);
}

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
  r.temperature = 0.5f;
  return r;
}

TEST(FastRouteTest, NamingTheLocalModelGoesThereUnchangedAndMustStay) {
  Config config;
  auto r = request(config.llm.model, {msg(U, 100000)});
  auto plan = plan_local_route(config, r, cls(Intent::Architecture, 0.1f), RoutePath::Plain);
  EXPECT_EQ(plan.kind, LocalPlan::Kind::Local);
  EXPECT_TRUE(plan.must_stay_local);
  EXPECT_FALSE(plan.log_line);
  EXPECT_EQ(plan.request, r);
}

TEST(FastRouteTest, FastLocalFitsTheConversationAndLogsPerPath) {
  Config config;
  config.routing.fast_local_intents = {"meta", "shell"};
  for (RoutePath path : {RoutePath::Plain, RoutePath::Streaming}) {
    auto r = request("gpt-x", {msg(A, 10), msg(U, 10), msg(S, 3)});
    const auto before = r;
    auto plan = plan_local_route(config, r, cls(Intent::Shell, 0.8f), path);
    EXPECT_EQ(plan.kind, LocalPlan::Kind::Local);
    EXPECT_FALSE(plan.must_stay_local);
    EXPECT_EQ(r, before);
    EXPECT_EQ(plan.request.model, config.llm.model);
    EXPECT_EQ(roles(plan.request.messages), (std::vector<MessageRole>{S, U}));
    EXPECT_EQ(plan.request.temperature, 0.5f);
    ASSERT_TRUE(plan.log_line);
    EXPECT_EQ(*plan.log_line, path == RoutePath::Plain
                                  ? "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 2/3"
                                  : "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 2/3");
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
    EXPECT_EQ(*plan.log_line,
              path == RoutePath::Plain
                  ? "Fast routing (non-stream): intent=META conf=0.90 — all 2 messages exceed local budget, falling back"
                  : "Fast routing: intent=META conf=0.90 — all 2 messages exceed local budget, falling back to remote");
  }
}

// The conversation the local model gets must still hold the question, whole.
TEST(FitForLocalTest, HoldsTheLastUserMessageOrNothing) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::uint64_t tokens;
    std::optional<std::vector<MessageRole>> kept;
  };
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
    ASSERT_EQ(out.has_value(), c.kept.has_value()) << c.name;
    if (out) {
      EXPECT_EQ(roles(*out), *c.kept) << c.name;
    }
  }
}

TEST(FastRouteTest, ListsAndThresholdDecide) {
  struct Case {
    std::vector<std::string> fast;
    std::vector<std::string> local_only;
    float threshold;
    IntentClassification c;
    LocalPlan::Kind expected;
    bool must_stay;
  };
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
    EXPECT_EQ(plan.log_line.has_value(), c.expected == K::Local) << c.c.intent.name();
  }
}

TEST(AsciiIequalsTest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("SHELL", "shell"));
  EXPECT_FALSE(ascii_iequals("SHELL", "shel"));
  EXPECT_FALSE(ascii_iequals("A_B", "a-b"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É vs é stay distinct
}

}  // namespace
}  // namespace kestrane
