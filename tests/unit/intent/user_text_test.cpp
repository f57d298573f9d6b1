// The user's own words in a turn: agents' blocks removed, wrappers and quotes undone.
#include "intent/user_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "intent/fast_classifier.hpp"

namespace kestrane {
namespace {

// Claude Code: its reminders come as text blocks of the user turn, before
// and after what the user typed; the environment one names shell commands.
const char* kClaudeTodoReminder =
    "<system-reminder>\nThis is a reminder that your todo list is currently empty. DO NOT mention "
    "this to the user explicitly because they are already aware. If you are working on tasks that "
    "would benefit from a todo list please use the TodoWrite tool to create one.\n</system-reminder>";
const char* kClaudeEnvironmentReminder =
    "<system-reminder>\nAs you answer the user's questions, you can use the following context:\n"
    "# Environment\nShell: bash\nRun any Python script with `uv run`.\nIn `curl`, send "
    "`-sS`.\nIMPORTANT: this context may or may not be relevant to your tasks.\n</system-reminder>\n";

// qwen-code: the skills list in one text with the request after it.
const char* kQwenSkills =
    "<system-reminder>\nThe following skills are available. Use the Skill tool to run one:\n"
    "- run-tests: Run the project's test suite and report failures\n- find-files: find files by "
    "name\n</system-reminder>\nread README.md and summarise it";

// Kilo: the task in quotes inside <task>, the editor's state appended.
const char* kKiloTask =
    "<task>\n'read the file README.md'\n</task>\n<environment_details>\n# VSCode Visible Files\n"
    "src/main.cpp\n\n# Current Time\n2026-12-29 21:00 UTC\n\n# Current Working Directory "
    "(/home/u/p) Files\nbuild/\nsrc/\ntests/\n</environment_details>";

// Codex: the environment as a user message of its own.
const char* kCodexEnvironment =
    "<environment_context>\n  <cwd>/home/u/p</cwd>\n  <approval_policy>on-request</approval_policy>"
    "\n  <sandbox_mode>workspace-write</sandbox_mode>\n  <shell>bash</shell>\n</environment_context>";

// Takes the content by value and moves it in, so the tests can pass a literal, a std::string or a
// list of parts; each converts to MessageContent at the call.
ChatMessage user(MessageContent content) {
  // The three optionals stay empty: a plain user turn is just a role and its content.
  return ChatMessage{MessageRole::User, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}

// The comparison is exact, so a row checks more than the removal of a block: leftover blanks, the
// separator between parts and the stripping of wrappers and quotes all show up in the result.
TEST(UserWords, AgentTurnsKeepOnlyWhatTheUserWrote) {
  // The defaults have to cover system-reminder, environment_details and environment_context. The
  // Codex row shows why: if its tag were not in the list, the element would count as a wrapper of
  // the whole text and its content would be kept instead of the expected empty string.
  const std::vector<std::string> tags = default_ignore_tags();
  struct Case {
    const char* name;
    MessageContent content;
    // Empty means that nothing in the turn came from the user. It is a normal result, not a
    // failure.
    std::string words;
  };
  // The Kilo row depends on the order of the steps. The text ends with the environment block, so
  // <task> encloses the whole text only after that block is removed; then the tag comes off, then
  // the blanks, then the single quotes, leaving: read the file README.md. Quotes are undone only
  // when one pair encloses the whole, so "a" or "b" keeps its four marks. An image part adds
  // neither words nor a separator.
  const Case cases[] = {
      {"claude code blocks",
       std::vector<ContentPart>{ContentPart::text(kClaudeTodoReminder),
                                ContentPart::text(kClaudeEnvironmentReminder),
                                ContentPart::text("read src/main.cpp and tell me what it does")},
       "read src/main.cpp and tell me what it does"},
      {"claude code resent environment after the words",
       std::vector<ContentPart>{ContentPart::text("list the files in src"),
                                ContentPart::image("data:image/png;base64,AAAA"),
                                ContentPart::text(kClaudeEnvironmentReminder)},
       "list the files in src"},
      {"claude code reminder only", std::vector<ContentPart>{ContentPart::text(kClaudeTodoReminder)}, ""},
      {"qwen-code skills", kQwenSkills, "read README.md and summarise it"},
      {"kilo task and environment", kKiloTask, "read the file README.md"},
      {"codex environment message", kCodexEnvironment, ""},
      {"opencode quotes", "\"list the files in src\"", "list the files in src"},
      {"typographic quotes", "\u201cexplain this\u201d", "explain this"},
      {"two quoted phrases stay", "\"a\" or \"b\"", "\"a\" or \"b\""},
      {"attributes and case", "<System-Reminder kind=\"x\">run tests</SYSTEM-REMINDER>fix it", "fix it"},
      {"left open runs to the end", "fix it\n<system-reminder>Run any tool", "fix it"},
      {"words on both sides kept apart", "fix<system-reminder>x</system-reminder>this", "fix\nthis"},
      {"other tags are words", "what does <div> do", "what does <div> do"},
      // Not an ignored tag, but a wrapper of the whole text: its content is kept.
      {"a longer tag name is not the tag", "<system-reminders>run x</system-reminders>", "run x"},
      {"wrapper of two elements stays", "<a>x</a><a>y</a>", "<a>x</a><a>y</a>"},
      {"tag name longer than the text", "<abcde>", "<abcde>"},
      {"no content", MessageContent::none(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(user_words(c.content, tags), c.words) << c.name;
}

// Feeds agent turns to classify_fast without naming any tags, so this also checks that the
// classifier applies a default list by itself.
TEST(UserWords, ScaffoldingDoesNotDecideTheIntent) {
  struct Case {
    const char* name;
    MessageContent content;
    Intent intent;
    // Intent alone can't tell the Unknown rows apart. The reasoning separates words that matched
    // no pattern from a turn that had no user words left.
    std::string reasoning;
  };
  // The last two rows look alike but differ. A turn whose text was entirely an agent's block
  // reports kNoUserWords, while a turn with an image and no text at all takes the ordinary
  // default. The list row shows that real shell words still count once the reminder beside them is
  // gone.
  const Case cases[] = {
      // Without the removal "run " in the environment reminder made these SHELL.
      {"claude code read-a-file",
       std::vector<ContentPart>{ContentPart::text(kClaudeTodoReminder),
                                ContentPart::text(kClaudeEnvironmentReminder),
                                ContentPart::text("read src/main.cpp and tell me what it does")},
       Intent::Unknown, "No patterns matched, using default"},
      {"qwen-code read-a-file", kQwenSkills, Intent::Unknown, "No patterns matched, using default"},
      {"kilo read-a-file", kKiloTask, Intent::Unknown, "No patterns matched, using default"},
      {"claude code list", std::vector<ContentPart>{ContentPart::text(kClaudeTodoReminder),
                                                    ContentPart::text("list the files in src")},
       Intent::Shell, "Matched shell-related keywords"},
      {"reminder only is not classified",
       std::vector<ContentPart>{ContentPart::text(kClaudeEnvironmentReminder)}, Intent::Unknown,
       std::string(FastClassifier::kNoUserWords)},
      {"images only go to the default", std::vector<ContentPart>{ContentPart::image("x.png")},
       Intent::Unknown, "No patterns matched, using default"},
  };
  for (const Case& c : cases) {
    // A conversation of one message makes that message the newest turn, so nothing but the row's
    // content can influence the result.
    const std::vector<ChatMessage> conversation{user(c.content)};
    const IntentClassification got = FastClassifier::classify_fast(conversation);
    EXPECT_EQ(got.intent, c.intent) << c.name << " gave " << got.intent.name();
    EXPECT_EQ(got.reasoning, c.reasoning) << c.name;
  }
}

// cline follows the task with a user message of its own that begins with a
// marker; the user's words are in the message before it.
TEST(UserWords, AnAgentsOwnFollowUpMessageIsNotTheUsersTurn) {
  // The marker at the start is what sets this message apart; its role is user, like that of the
  // real request.
  const char* nudge =
      "[SYSTEM] This run is not complete until you call one of these terminal completion tools: "
      "submit_and_exit.";
  // Builds on user() and then changes the role, so both kinds of message are otherwise filled in
  // alike.
  auto assistant = [](const char* text) {
    ChatMessage m = user(text);
    m.role = MessageRole::Assistant;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<ChatMessage> conversation;
    Intent intent;
  };
  // The search goes back past marked messages but stops at an assistant message. In the fourth row
  // "list the files in src" would give Shell, yet "done" stands between it and the nudge, so the
  // result is Unknown. Leading blanks don't hide the marker, but a marker in the middle of a
  // sentence doesn't make the message an agent's.
  const Case cases[] = {
      {"task, then the nudge", {user("read note.txt and tell me the word"), user(nudge)}, Intent::Unknown},
      {"list task, then the nudge", {user("list the files in src"), user(nudge)}, Intent::Shell},
      {"marker after white space", {user("explain this function"), user(std::string("\n  ") + nudge)},
       Intent::Exploration},
      // An earlier turn (before the assistant's answer) is not this turn's words.
      {"only the nudge in the turn", {user("list the files in src"), assistant("done"), user(nudge)},
       Intent::Unknown},
      {"marker inside the text is words", {user("run the tests [SYSTEM] now")}, Intent::Shell},
  };
  for (const Case& c : cases) {
    const IntentClassification got = FastClassifier::classify_fast(c.conversation);
    EXPECT_EQ(got.intent, c.intent) << c.name << " gave " << got.intent.name();
  }
  std::string words;
  // Kept in a named vector because the pointer returned below is compared with the address of its
  // first element.
  const std::vector<ChatMessage> turn{user("list the files in src"), user(nudge)};
  // The result is the address of the message the words came from, inside the caller's vector and
  // not of a copy, so it is good only while that vector lives unchanged. The words themselves come
  // back through the third argument.
  EXPECT_EQ(newest_user_words(turn, default_ignore_tags(), words), &turn[0]);
  EXPECT_EQ(words, "list the files in src");
}

// A list given by the caller is used instead of the defaults, not added to them. With an empty
// list the qwen-code text comes back unchanged: it begins with a tag but ends with the request, so
// no wrapper encloses it.
TEST(UserWords, ConfiguredTagsReplaceTheDefaults) {
  const std::vector<std::string> none;
  const std::vector<std::string> mine{"ctx"};
  EXPECT_EQ(user_words(MessageContent(kQwenSkills), none), kQwenSkills);
  EXPECT_EQ(user_words(MessageContent("<ctx>run it</ctx>explain"), mine), "explain");
  const std::vector<ChatMessage> conversation{user("<ctx>run it</ctx>explain")};
  // The same message gives two intents. With ctx ignored, "explain" is left and gives Exploration;
  // without it "run it" is seen too, and Shell wins over the exploration word.
  EXPECT_EQ(FastClassifier::classify_fast(conversation, mine).intent, Intent::Exploration);
  EXPECT_EQ(FastClassifier::classify_fast(conversation, none).intent, Intent::Shell);
}

TEST(UserWords, KeywordThatDecidedIsReported) {
  // The text holds both "list the" and "ls". The first is reported, in lower case although the
  // user typed capitals, so callers can't use the keyword to search the original text
  // case-sensitively.
  const auto got = FastClassifier::classify_words("Please LIST THE files; then ls -la");
  EXPECT_EQ(got.classification.intent, Intent::Shell);
  EXPECT_EQ(got.keyword, "list the");
  // The colon right after "run" keeps it from matching, so "ls" decides. An empty keyword, as in
  // the next check, means that no pattern matched.
  EXPECT_EQ(FastClassifier::classify_words("run: ls -la").keyword, "ls");
  EXPECT_EQ(FastClassifier::classify_words("nothing here").keyword, "");
}

}  // namespace
}  // namespace kestrane
