// Request classes, decided before intents, and the memory of tool-call sides.
#include "intent/request_class.hpp"
#include "intent/tool_call_sides.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "types/glob.hpp"

namespace kestrane {
namespace {

TEST(GlobMatch, StarsQuestionMarksAndCase) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern has to cover the whole text. "*-mini" wants the name to end there, so the dated name
  // needs "*-mini-*", and "gemini" fails for want of the dash. A star may stand for nothing, a
  // question mark for exactly one character: "gpt-?o" takes gpt-4o and refuses gpt-44o.
  const Case cases[] = {
      {"*haiku*", "claude-3-5-haiku-20241022", true},
      {"*haiku*", "claude-haiku-4-5", true},
      {"*haiku*", "Claude-HAIKU", true},
      {"*haiku*", "claude-sonnet-4-5", false},
      {"*-mini", "gpt-4o-mini", true},
      {"*-mini", "gpt-4o-mini-2024-07-18", false},
      {"*-mini-*", "gpt-4o-mini-2024-07-18", true},
      {"*-mini", "gemini", false},
      {"*-nano", "gpt-5-nano", true},
      {"*flash-lite*", "gemini-2.5-flash-lite-preview", true},
      {"*flash-lite*", "gemini-2.5-flash", false},
      {"gpt-?o", "gpt-4o", true},
      {"gpt-?o", "gpt-44o", false},
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text, GlobCase::IgnoreAscii), c.match) << c.pattern << " ~ " << c.text;
  }
}

// The call id is the part that counts here: classify_request hands the ids of the tool results
// back to its caller.
ChatMessage msg(MessageRole role, MessageContent content, std::optional<std::string> call_id = {}) {
  return ChatMessage{role, std::move(content), std::nullopt, std::move(call_id), std::nullopt};
}

Tool tool(std::string name) {
  Tool t;
  t.type = "function";
  t.function.name = std::move(name);
  return t;
}

TEST(ClassifyRequest, NewestMessageThenModelDecide) {
  using M = MessageRole;
  // Would count as words of the user if its tag were not among the tags to ignore.
  const char* reminder = "<system-reminder>Run tests when done</system-reminder>";
  struct Case {
    const char* name;
    std::string model;
    std::vector<ChatMessage> messages;
    bool tools;
    RequestClass expected;
    // The answered calls, newest first; empty unless the request continues a tool call.
    std::vector<std::string> ids;
    // The model pattern that matched; empty unless the request is auxiliary.
    std::string pattern;
  };
  // A tool result at the end decides first, even for a small model. Next, a small model without
  // tools is auxiliary, and everything else is ordinary. Ignored reminders and system messages
  // after the result do not end the continuation, but real words from the user do.
  const Case cases[] = {
      {"tool result last", "claude-sonnet-4-5",
       {msg(M::User, "read a"), msg(M::Assistant, ""), msg(M::Tool, "x", "call_a")}, true,
       RequestClass::ToolContinuation, {"call_a"}, ""},
      {"parallel results, newest first", "gpt-5",
       {msg(M::User, "q"), msg(M::Tool, "1", "c1"), msg(M::Tool, "2", "c2")}, true,
       RequestClass::ToolContinuation, {"c2", "c1"}, ""},
      // Claude Code's reminder blocks after a tool result become a user message of their own.
      {"reminder after the result", "claude-sonnet-4-5",
       {msg(M::User, "q"), msg(M::Tool, "x", "toolu_1"), msg(M::User, reminder), msg(M::System, "env")},
       true, RequestClass::ToolContinuation, {"toolu_1"}, ""},
      {"user words after the result", "claude-sonnet-4-5",
       {msg(M::User, "q"), msg(M::Tool, "x", "toolu_1"), msg(M::User, "stop, list the files")}, true,
       RequestClass::Ordinary, {}, ""},
      {"a small model even with a tool result", "claude-haiku-4-5",
       {msg(M::Tool, "x", "t")}, false, RequestClass::ToolContinuation, {"t"}, ""},
      {"small model without tools", "claude-3-5-haiku-20241022",
       {msg(M::System, "You are a title generator"), msg(M::User, "hello")}, false,
       RequestClass::Auxiliary, {}, "*haiku*"},
      {"small model with tools is a main loop", "gpt-5-mini", {msg(M::User, "list the files")}, true,
       RequestClass::Ordinary, {}, ""},
      {"main model", "claude-sonnet-4-5", {msg(M::User, "hello")}, false, RequestClass::Ordinary, {}, ""},
  };
  // The default lists themselves are under test, so changing a default can change the rows above.
  const std::vector<std::string> models = default_auxiliary_models();
  const std::vector<std::string> tags = default_ignore_tags();
  for (const Case& c : cases) {
    ChatCompletionRequest r;
    r.model = c.model;
    r.messages = c.messages;
    if (c.tools) r.tools = std::vector<Tool>{tool("Read")};
    const RequestClassification got = classify_request(r, models, tags);
    EXPECT_EQ(got.request_class, c.expected) << c.name;
    EXPECT_EQ(got.tool_call_ids, c.ids) << c.name;
    EXPECT_EQ(got.pattern, c.pattern) << c.name;
  }
  ChatCompletionRequest empty_tools;
  empty_tools.model = "gpt-4.1-nano";
  // A list that is present but empty counts as no tools.
  empty_tools.tools = std::vector<Tool>{};
  empty_tools.messages = {msg(M::User, "x")};
  EXPECT_EQ(classify_request(empty_tools, models, tags).request_class, RequestClass::Auxiliary);
}

// Time stands still until a test moves now. The function holds a pointer to this object, so the
// clock has to outlive the ToolCallSides that uses it; the tests declare it first for that reason.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  ToolCallSides::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ToolCallSides, RemembersForTheKeepTimeThenForgets) {
  FakeClock clock;
  ToolCallSides sides(100, std::chrono::hours(1), clock.fn());
  sides.remember("call_a", Side::Local);
  sides.remember("call_b", Side::Remote);
  // An empty id is not stored, which is why the size below stays at 2.
  sides.remember("", Side::Local);
  EXPECT_EQ(sides.size(), 2u);
  EXPECT_EQ(sides.side_of("call_a"), Side::Local);
  EXPECT_EQ(sides.side_of("call_b"), Side::Remote);
  EXPECT_EQ(sides.side_of("call_c"), std::nullopt);
  EXPECT_EQ(sides.side_of(""), std::nullopt);

  clock.now += std::chrono::minutes(30);
  sides.remember("call_b", Side::Local);  // remembered anew: side and time
  // call_a is now 60 minutes old and call_b 30, counted from its second remember.
  clock.now += std::chrono::minutes(30);
  EXPECT_EQ(sides.side_of("call_a"), Side::Local);  // exactly the keep time still counts
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(sides.side_of("call_a"), std::nullopt);
  EXPECT_EQ(sides.side_of("call_b"), Side::Local);
  sides.remember("call_c", Side::Remote);  // forgets what expired
  // With call_a gone, call_b and call_c are left.
  EXPECT_EQ(sides.size(), 2u);
  // Now 91 minutes and a second in: call_b was renewed at 30 minutes and is over the hour, call_c
  // is 31 minutes old.
  clock.now += std::chrono::minutes(31);
  EXPECT_EQ(sides.side_of("call_b"), std::nullopt);
  EXPECT_EQ(sides.side_of("call_c"), Side::Remote);
}

TEST(ToolCallSides, BoundedOldestForgottenFirst) {
  FakeClock clock;
  // The clock is not moved in this test, so only the bound of 3 can push an entry out.
  ToolCallSides sides(3, std::chrono::hours(1), clock.fn());
  for (const char* id : {"a", "b", "c"}) sides.remember(id, Side::Local);
  // The order from the oldest is now b, c, a, so d takes the place of b although a was first put
  // in before it.
  sides.remember("a", Side::Remote);  // now the newest
  sides.remember("d", Side::Local);   // pushes out b
  EXPECT_EQ(sides.size(), 3u);
  EXPECT_EQ(sides.side_of("b"), std::nullopt);
  EXPECT_EQ(sides.side_of("a"), Side::Remote);
  EXPECT_EQ(sides.side_of("c"), Side::Local);
  EXPECT_EQ(sides.side_of("d"), Side::Local);
}

TEST(ToolCallSides, SharedBetweenThreads) {
  // Room for every call: what one thread remembered is still there when it asks.
  ToolCallSides sides(10000);
  // The threads only count mismatches; the check itself waits until they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop variable changes while the thread runs. The
    // rest is taken by reference, which holds only because each thread is joined before those
    // objects end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number in the id makes all ids distinct, so no thread overwrites the side
        // another one stored.
        const std::string id = std::to_string(t) + ":" + std::to_string(i);
        const Side side = (i % 2) ? Side::Local : Side::Remote;
        sides.remember(id, side);
        if (sides.side_of(id) != side) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // 4 threads times 2000 ids, below the bound of 10000, so a smaller size would mean a lost entry.
  EXPECT_EQ(sides.size(), 8000u);
}

}  // namespace
}  // namespace kestrane
