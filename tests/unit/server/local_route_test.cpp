// The local context budget and the fast local routing rule.
#include "server/local_route.hpp"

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

TEST(FastRouteTest, NamingTheLocalModelIsDirectWithoutLog) {
  Config config;
  auto r = request(config.llm.model, {msg(U, 100000)});
  auto before = r;
  auto d = apply_fast_route(config, r, cls(Intent::Architecture, 0.1f), RoutePath::Plain);
  EXPECT_EQ(d.outcome, FastRouteOutcome::DirectLocal);
  EXPECT_FALSE(d.log_line);
  EXPECT_EQ(r, before);
}

TEST(FastRouteTest, FastLocalRewritesModelAndMessagesAndLogsPerPath) {
  Config config;
  config.routing.fast_local_intents = {"meta", "shell"};
  for (RoutePath path : {RoutePath::Plain, RoutePath::Streaming}) {
    auto r = request("gpt-x", {msg(A, 10), msg(U, 10), msg(S, 3)});
    auto d = apply_fast_route(config, r, cls(Intent::Shell, 0.8f), path);
    EXPECT_EQ(d.outcome, FastRouteOutcome::FastLocal);
    EXPECT_EQ(r.model, config.llm.model);
    EXPECT_EQ(roles(r.messages), (std::vector<MessageRole>{S, U}));
    EXPECT_EQ(r.temperature, 0.5f);
    ASSERT_TRUE(d.log_line);
    EXPECT_EQ(*d.log_line, path == RoutePath::Plain
                               ? "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 2/3"
                               : "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 2/3");
  }
}

TEST(FastRouteTest, EmptyTruncationFallsBackUnchangedWithPathText) {
  Config config;
  config.llm.max_context = 100;  // 75 tokens = 300 bytes
  for (RoutePath path : {RoutePath::Plain, RoutePath::Streaming}) {
    auto r = request("gpt-x", {msg(U, 500), msg(U, 500)});
    auto before = r;
    auto d = apply_fast_route(config, r, cls(Intent::Meta, 0.9f), path);
    EXPECT_EQ(d.outcome, FastRouteOutcome::Normal);
    EXPECT_EQ(r, before);
    ASSERT_TRUE(d.log_line);
    EXPECT_EQ(*d.log_line,
              path == RoutePath::Plain
                  ? "Fast routing (non-stream): intent=META conf=0.90 — all 2 messages exceed local budget, falling back"
                  : "Fast routing: intent=META conf=0.90 — all 2 messages exceed local budget, falling back to remote");
  }
}

TEST(FastRouteTest, SystemOnlyResultStillGoesLocal) {
  Config config;
  config.llm.max_context = 100;
  auto r = request("gpt-x", {msg(S, 10), msg(U, 5000)});
  auto d = apply_fast_route(config, r, cls(Intent::Shell, 0.8f), RoutePath::Plain);
  EXPECT_EQ(d.outcome, FastRouteOutcome::FastLocal);
  EXPECT_EQ(roles(r.messages), (std::vector<MessageRole>{S}));
}

TEST(FastRouteTest, ListAndThresholdDecide) {
  struct Case {
    std::vector<std::string> intents;
    float threshold;
    IntentClassification c;
    FastRouteOutcome expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{"SHELL", "META"}, 0.8f, cls(Intent::Shell, 0.8f), FastRouteOutcome::FastLocal},
      {{"ShElL"}, 0.8f, cls(Intent::Shell, 0.9f), FastRouteOutcome::FastLocal},
      {{"SHELL"}, 0.8f, cls(Intent::Shell, 0.79f), FastRouteOutcome::Normal},
      {{"SHELL"}, 0.8f, cls(Intent::Meta, 0.99f), FastRouteOutcome::Normal},
      {{}, 0.0f, cls(Intent::Shell, 1.0f), FastRouteOutcome::Normal},
      {{"SHELL "}, 0.8f, cls(Intent::Shell, 0.9f), FastRouteOutcome::Normal},
      {{"SIMPLE_CODE"}, 0.7f, cls(Intent::SimpleCode, 0.7f), FastRouteOutcome::FastLocal},
      {{"SHELL"}, nan, cls(Intent::Shell, 0.9f), FastRouteOutcome::Normal},
      {{"SHELL"}, 0.1f, cls(Intent::Shell, nan), FastRouteOutcome::Normal},
  };
  for (const Case& c : cases) {
    Config config;
    config.routing.fast_local_intents = c.intents;
    config.routing.confidence_threshold = c.threshold;
    auto r = request("gpt-x", {msg(U, 10)});
    auto d = apply_fast_route(config, r, c.c, RoutePath::Plain);
    EXPECT_EQ(d.outcome, c.expected) << c.c.intent.name() << " " << c.c.confidence;
    EXPECT_EQ(d.log_line.has_value(), c.expected == FastRouteOutcome::FastLocal);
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
