// The pipeline's pure stages: compression, tool pre-selection and the image filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/context_compressor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tool_preselector.hpp"
#include "json/codec.hpp"
#include "metrics/pricing.hpp"

namespace kestrane {
namespace {

// The three optional fields start empty; tests that need tool_calls or tool_call_id set them
// afterwards.
ChatMessage msg(MessageRole role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}

// The last line gets the ending too, so the text has exactly count lines and no unfinished one.
std::string numbered_lines(int count, const char* ending = "\n") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + ending;
  return text;
}

// compress() takes its line limit from max_files_in_listing, whatever the text contains.
ContextCompressor compressor(std::uint64_t limit) {
  TextCompressionConfig config;
  config.max_files_in_listing = limit;
  return ContextCompressor(config);
}

TEST(ContextCompressor, CutsTextsLongerThanTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::string text;
    std::string expected;
  };
  // A final newline does not begin another line: "\n\n\n" is 3 lines. Text within the limit is
  // returned untouched, "\r\n" included, but a cut text is put together again with "\n". A "\r"
  // alone does not end a line, so "b\rc" is one. With limit 0 any line at all leaves just the
  // note.
  const std::vector<Case> cases{
      {20, numbered_lines(20), numbered_lines(20)},
      {20, numbered_lines(21), "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20)},
      {20, numbered_lines(21).substr(0, numbered_lines(21).size() - 1),
       "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20)},
      {20, numbered_lines(20, "\r\n"), numbered_lines(20, "\r\n")},
      {20, numbered_lines(25, "\r\n"), "[Output truncated: 25 lines -> showing first 20]\n" + numbered_lines(20)},
      {2, "a\n\n\nb", "[Output truncated: 4 lines -> showing first 2]\na\n\n"},
      {2, "a\r\nb\rc\r\nd\r", "[Output truncated: 3 lines -> showing first 2]\na\nb\rc\n"},
      {1, "a\nb\r", "[Output truncated: 2 lines -> showing first 1]\na\n"},
      {0, "", ""},
      {0, "x", "[Output truncated: 1 lines -> showing first 0]\n"},
      {0, "\n", "[Output truncated: 1 lines -> showing first 0]\n"},
      {3, "\n\n\n", "\n\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compressor(c.limit).compress(c.text), c.expected) << c.limit << " " << c.text;
  }
}

// The arguments go by kind of output: entries for listings, lines for files, hunks for diffs. The
// cases below rely on each limit acting on its own kind alone.
TextCompressionConfig limits(std::uint64_t files, std::uint64_t lines, std::uint64_t hunks,
                             bool enabled = true) {
  TextCompressionConfig config;
  config.enabled = enabled;
  config.max_files_in_listing = files;
  config.max_lines_per_file = lines;
  config.max_diff_hunks = hunks;
  return config;
}

// Lines long enough that leaving a few out saves more than the note costs.
std::string wide_lines(int count, const char* ending = "\n") {
  std::string text;
  // A line comes to 108 bytes, more than the 73 of the note that replaces it, so leaving out a
  // single line already pays.
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + " " + std::string(100, 'x') + ending;
  return text;
}

std::string paths(int count) {
  std::string text;
  // A path without white space on each line is what makes this text count as a listing.
  for (int i = 1; i <= count; ++i) text += "src/module" + std::to_string(i) + "/file.cpp\n";
  return text;
}

// A unified diff: one file per entry, with that many hunks of one changed line.
std::string diff(const std::vector<std::pair<std::string, int>>& files) {
  std::string text;
  for (const auto& [name, hunks] : files) {
    text += "diff --git a/" + name + " b/" + name + "\nindex 1111111..2222222 100644\n";
    text += "--- a/" + name + "\n+++ b/" + name + "\n";
    for (int h = 0; h < hunks; ++h) {
      const std::string at = std::to_string(10 * h + 1);
      // The counts of 3 fit the body: two kept lines plus one removed on the old side, two plus
      // one added on the new side. A parser that goes by them knows that "--- old separator" still
      // belongs to the hunk.
      text += "@@ -" + at + ",3 +" + at + ",3 @@ void f()\n";
      // A removed line that reads like a file header stays inside its hunk.
      text += " keep\n--- old separator\n+++ new separator\n keep\n";
    }
  }
  return text;
}

TEST(ContextCompressor, ShortensToolOutputsByTheRuleOfTheirKind) {
  struct Case {
    const char* name;
    TextCompressionConfig config;
    std::string text;
    // nullopt means that the output is to be left as it is, which differs from a shortened text
    // that happens to be empty.
    std::optional<std::string> expected;
  };
  const std::string file370 = numbered_lines(370);
  // The "total" line counts as an entry. With a limit of 3 the cut therefore comes after
  // README.md, and the note speaks of entries 4-6 of 6.
  const std::string listing = "total 12\ndrwxr-xr-x  2 dev dev 4096 Dec  1 12:00 src\n"
                              "-rw-r--r--  1 dev dev  120 Dec  1 12:00 README.md\n"
                              "-rw-r--r--  1 dev dev   80 Dec  1 12:00 .gitignore\n"
                              "-rw-r--r--  1 dev dev   80 Dec  1 12:00 CMakeLists.txt\n"
                              "-rw-r--r--  1 dev dev   80 Dec  1 12:00 LICENSE\n";
  const std::string three = diff({{"src/a.cpp", 2}, {"src/b.cpp", 1}, {"src/c.cpp", 1}});
  const std::string in_one = diff({{"src/a.cpp", 4}});
  // The marker must occur in the text: if it does not, find() gives npos and the whole text comes
  // back, so the case would expect no cut.
  const auto cut_at = [](const std::string& text, const std::string& marker) {
    return text.substr(0, text.find(marker));
  };
  // The note names what was left out so that the agent can ask for it again, and it uses the line
  // ending of the text. Blank lines of a listing do not count as entries: "a.txt", "b.txt" and ten
  // paths make 12. A diff cut at a file boundary drops the next file's headers as well, while a
  // cut inside a file keeps that file's headers with the hunks that remain.
  const std::vector<Case> cases{
      {"file over the limit", limits(20, 50, 10), file370,
       numbered_lines(50) + "[lines 51-370 of 370 omitted; read the file again with an offset to see them]\n"},
      {"file at the limit", limits(20, 50, 10), numbered_lines(50), std::nullopt},
      {"file without a final newline", limits(20, 2, 10), wide_lines(3).substr(0, wide_lines(3).size() - 1),
       wide_lines(2) + "[lines 3-3 of 3 omitted; read the file again with an offset to see them]\n"},
      {"file with Windows line endings keeps them", limits(20, 2, 10), wide_lines(4, "\r\n"),
       wide_lines(2, "\r\n") + "[lines 3-4 of 4 omitted; read the file again with an offset to see them]\r\n"},
      {"file limit 0", limits(20, 0, 10), wide_lines(1),
       std::string("[lines 1-1 of 1 omitted; read the file again with an offset to see them]\n")},
      {"a cut that would not shorten is not made", limits(20, 2, 10), "a\nb\nc\n", std::nullopt},
      {"listing over the limit", limits(20, 50, 10), paths(300),
       paths(20) + "[entries 21-300 of 300 omitted; list again with a narrower path or pattern to see them]\n"},
      {"listing at the limit", limits(20, 50, 10), paths(20), std::nullopt},
      {"listing under the file limit is still a listing", limits(2, 50, 10), "a.txt\n\nb.txt\n" + paths(10),
       std::string("a.txt\n\nb.txt\n[entries 3-12 of 12 omitted; list again with a narrower path or pattern to see them]\n")},
      {"long listing", limits(3, 50, 10), listing,
       cut_at(listing, "-rw-r--r--  1 dev dev   80") +
           "[entries 4-6 of 6 omitted; list again with a narrower path or pattern to see them]\n"},
      {"diff over the limit, cut before a file", limits(20, 50, 2), three,
       cut_at(three, "diff --git a/src/b.cpp") +
           "[hunks 3-4 of 4 omitted (files: src/b.cpp, src/c.cpp); diff those files again to see them]\n"},
      {"diff over the limit, cut inside a file", limits(20, 50, 1), in_one,
       cut_at(in_one, "@@ -11,3") + "[hunks 2-4 of 4 omitted (files: src/a.cpp); diff those files again to see them]\n"},
      {"diff within the hunk limit is not cut by lines", limits(1, 2, 4), three, std::nullopt},
      {"diff hunk limit 0", limits(20, 50, 0), diff({{"x.py", 1}}),
       std::string("[hunks 1-1 of 1 omitted (files: x.py); diff those files again to see them]\n")},
      {"compression off", limits(1, 1, 0, false), file370, std::nullopt},
      {"empty", limits(0, 0, 0), "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContextCompressor(c.config).shorten_tool_output(c.text), c.expected) << c.name;
  }
}

TEST(ContextCompressor, KindOfAToolOutput) {
  struct Case {
    std::string text;
    ToolOutputKind kind;
  };
  // Blank lines and headings such as "src:" are allowed in a listing, but a line like "}" is not
  // taken for a path. A diff needs its "---" and "+++" lines ahead of the first hunk.
  const std::vector<Case> cases{
      {paths(3), ToolOutputKind::Listing},
      {"src:\nmain.cpp\nutil.hpp\n\nsrc/core:\nstats.cpp\n", ToolOutputKind::Listing},
      {"./a b.txt\n", ToolOutputKind::File},  // white space in a line: not a plain listing
      {"}\n}\n", ToolOutputKind::File},
      {"     1\tint main() {\n     2\t}\n", ToolOutputKind::File},
      {diff({{"a.rs", 1}}), ToolOutputKind::Diff},
      {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", ToolOutputKind::Diff},
      // A hunk header without file headers before it is not taken for a diff.
      {"@@ -1 +1 @@\n-a\n+b\n", ToolOutputKind::File},
      {"", ToolOutputKind::File},
  };
  for (const Case& c : cases) EXPECT_EQ(ContextCompressor::kind_of(c.text), c.kind) << c.text;
}

Config compression_on(std::uint64_t files, std::uint64_t lines, std::uint64_t hunks) {
  Config config;
  config.text_compression = limits(files, lines, hunks);
  return config;
}

TEST(CompressContext, ShortensOnlyToolOutputsAndNothingWhenOff) {
  // At 60 lines the text is over the limit of 25 set below, so the messages of other roles stay
  // whole because of their role and not because they are short.
  const std::string long_text = numbered_lines(60);
  ChatMessage tool = msg(MessageRole::Tool, long_text);
  tool.tool_call_id = "call_1";
  const ContentPart image = ContentPart::image("data:image/png;base64,AA");
  const std::vector<ChatMessage> input{
      msg(MessageRole::System, long_text),
      msg(MessageRole::User, long_text),  // an earlier user message: whole
      msg(MessageRole::User, paths(30)),  // tool results sent as user messages: whole
      msg(MessageRole::Assistant, long_text),
      tool,
      msg(MessageRole::Tool, std::vector<ContentPart>{ContentPart::text(paths(30)), image, ContentPart::text("ok")}),
      msg(MessageRole::User, long_text),
  };
  const Pipeline off(Config{}, LlmClient(LlmConfig{}, nullptr));
  auto unchanged = off.compress_context(input);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(*unchanged, input);

  const Pipeline on(compression_on(20, 25, 10), LlmClient(LlmConfig{}, nullptr));
  // A starting value other than 0 shows that the call writes the count even when it removes
  // nothing.
  std::uint64_t removed = 99;
  EXPECT_TRUE(off.compress_context(input, &removed).ok());
  EXPECT_EQ(removed, 0u);
  auto out = on.compress_context(input, &removed);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), input.size());
  // The indexes of the messages that are not tool outputs; they must come out equal in every
  // field.
  for (std::size_t i : {0, 1, 2, 3, 6}) EXPECT_EQ((*out)[i], input[i]) << i;
  // Copying the original shows that the content is all that changes; the tool_call_id has to
  // survive, since it ties the result to its call.
  ChatMessage expected_tool = tool;
  expected_tool.content =
      numbered_lines(25) + "[lines 26-60 of 60 omitted; read the file again with an offset to see them]\n";
  EXPECT_EQ((*out)[4], expected_tool);
  // Text parts are shortened one by one, and the image and the short part keep their places.
  EXPECT_EQ((*out)[5].content,
            MessageContent(std::vector<ContentPart>{
                ContentPart::text(paths(20) + "[entries 21-30 of 30 omitted; list again with a narrower path "
                                              "or pattern to see them]\n"),
                image, ContentPart::text("ok")}));
  const auto part_text = [](const ChatMessage& m) {
    // This expects the message to hold parts and the first one to be text; std::get throws if it
    // is another kind.
    return std::get<ContentPart::Text>(m.content.parts()->front().part).text;
  };
  // The count is net of the notes. The file goes from 471 to 267 bytes and the listing part from
  // 651 to 517, so removed is 204 + 134 = 338.
  EXPECT_EQ(removed, long_text.size() - expected_tool.content.text()->size() + paths(30).size() -
                         part_text((*out)[5]).size());
}

// The messages each turn of an agent's session adds: a long system prompt,
// file reads, a listing, a pasted log, a diff, a short read, an output with a
// screenshot, and tool results sent as a user message.
std::vector<std::vector<ChatMessage>> agent_session() {
  std::vector<std::vector<ChatMessage>> turns_added;
  // Each call is an assistant message without content, and the result that follows repeats its id.
  auto call = [](const std::string& id, const std::string& tool_name) {
    ChatMessage m = msg(MessageRole::Assistant, MessageContent::none());
    m.tool_calls = std::vector<ToolCall>{ToolCall{id, "function", ToolCallFunction{tool_name, "{}"}}};
    return m;
  };
  auto result = [](const std::string& id, MessageContent content) {
    ChatMessage m = msg(MessageRole::Tool, std::move(content));
    m.tool_call_id = id;
    return m;
  };
  // Windows line endings in a user message would reveal any rewriting, even one that left the
  // number of lines alone.
  const std::string pasted_log = numbered_lines(120, "\r\n");
  turns_added.push_back({msg(MessageRole::System, numbered_lines(200)), msg(MessageRole::User, "fix the build")});
  turns_added.push_back({call("c1", "read_file"), result("c1", numbered_lines(370))});
  turns_added.push_back({call("c2", "list"), result("c2", paths(300))});
  turns_added.push_back({msg(MessageRole::Assistant, "Here is what I found.\n" + numbered_lines(80)),
                         msg(MessageRole::User, pasted_log)});
  // Two files of 8 hunks against a limit of 10: the cut falls inside b.cpp, after its second hunk.
  turns_added.push_back({call("c3", "git_diff"), result("c3", diff({{"a.cpp", 8}, {"b.cpp", 8}}))});
  // Twelve lines are within the limit, so this output has to pass whole among shortened ones.
  turns_added.push_back({call("c4", "read_file"), result("c4", numbered_lines(12))});
  turns_added.push_back(
      {call("c5", "shell"),
       result("c5", std::vector<ContentPart>{ContentPart::text(numbered_lines(90)),
                                             ContentPart::image("data:image/png;base64,iVBORw0KGgo=")})});
  turns_added.push_back({msg(MessageRole::User, paths(40))});
  return turns_added;
}

// The session replayed turn by turn: each turn sends the whole conversation so
// far. Every message must leave the same way on every turn after the one it
// first appeared in, and the bytes sent for turn N must be a prefix of those
// sent for turn N+1.
TEST(CompressContext, EarlierMessagesLeaveIdenticallyOnEveryLaterTurn) {
  const std::vector<std::vector<ChatMessage>> turns_added = agent_session();
  // Both settings run through the same checks; with compression off they confirm that the messages
  // are not altered at all.
  for (bool enabled : {false, true}) {
    Config config = compression_on(20, 50, 10);
    config.text_compression.enabled = enabled;
    const Pipeline pipeline(config, LlmClient(LlmConfig{}, nullptr));
    std::vector<ChatMessage> conversation;
    std::vector<ChatMessage> first_sent;  // each message as it left the first time
    std::string previous_bytes;
    bool shortened_any = false;
    for (const auto& added : turns_added) {
      // The original messages are kept and compressed afresh each turn, so the result may not
      // depend on how long the conversation has grown.
      conversation.insert(conversation.end(), added.begin(), added.end());
      auto out = pipeline.compress_context(conversation);
      ASSERT_TRUE(out.ok());
      ASSERT_EQ(out->size(), conversation.size());
      // first_sent still has the length of the previous turn here, so this loop covers the old
      // messages and the next one appends the new.
      for (std::size_t i = 0; i < first_sent.size(); ++i) {
        EXPECT_EQ((*out)[i], first_sent[i]) << "message " << i << " changed at turn of " << out->size();
      }
      for (std::size_t i = first_sent.size(); i < out->size(); ++i) {
        first_sent.push_back((*out)[i]);
        // User messages go on whole, the question and the earlier ones alike.
        if (conversation[i].role == MessageRole::User) {
          EXPECT_EQ((*out)[i], conversation[i]);
        }
        shortened_any = shortened_any || (*out)[i] != conversation[i];
      }
      ChatCompletionRequest request;
      request.model = "claude-sonnet-4-5";
      // out is emptied by this move and must not be read after it; the comparisons above have to
      // come first.
      request.messages = std::move(out).value();
      const std::string bytes = write_json(request);
      if (!previous_bytes.empty()) {
        // Everything up to the end of the last message of the previous turn.
        const std::string prefix = previous_bytes.substr(0, previous_bytes.rfind(']'));
        EXPECT_EQ(bytes.substr(0, prefix.size()), prefix);
      }
      previous_bytes = bytes;
    }
    // Without this check the enabled round would also pass if nothing were ever shortened.
    EXPECT_EQ(shortened_any, enabled);
  }
}

// The same session priced as a provider with a prompt cache bills it: the
// bytes a request shares with the one before it are read from the cache, the
// rest written to it (about 4 bytes to a token). Shortening that kept earlier
// bytes stable makes the session cheaper, never dearer.
TEST(CompressContext, AReplayedSessionCostsLessWithCompressionThanWithout) {
  // The four prices are input, output, cache read and cache write, per million tokens. Writing
  // costs 12.5 times as much as reading, so a change early in the conversation is expensive:
  // everything behind it is written again.
  metrics::Pricing pricing(PricingConfig{"USD", {{"claude-sonnet-*", 3.00, 15.00, 0.30, 3.75}}});
  std::optional<double> totals[2];
  for (bool enabled : {false, true}) {
    Config config = compression_on(20, 50, 10);
    config.text_compression.enabled = enabled;
    const Pipeline pipeline(config, LlmClient(LlmConfig{}, nullptr));
    std::vector<ChatMessage> conversation;
    std::string previous;
    double total = 0;
    for (const auto& added : agent_session()) {
      conversation.insert(conversation.end(), added.begin(), added.end());
      ChatCompletionRequest request;
      request.model = "claude-sonnet-4-5";
      request.messages = pipeline.compress_context(conversation).value();
      const std::string bytes = write_json(request);
      // Counts the leading bytes that equal the previous request. On the first turn previous is
      // empty, so everything is priced as written.
      std::size_t shared = 0;
      while (shared < bytes.size() && shared < previous.size() && bytes[shared] == previous[shared]) ++shared;
      // Fresh input and output are set to 0 so that the two rounds differ by their request bytes
      // alone. For example, 40000 shared and 4000 new bytes are 10000 tokens read and 1000
      // written: (3000 + 3750) / 1e6 = 0.00675.
      const auto cost = pricing.cost(
          request.model, usage_cache_excluded(0, 0, shared / 4, (bytes.size() - shared) / 4));
      ASSERT_TRUE(cost.has_value());
      total += *cost;
      previous = bytes;
    }
    // Index 0 holds the total without compression and index 1 the one with it.
    totals[enabled ? 1 : 0] = total;
    // The totals go into the test report as properties, so the size of the saving can be read
    // there even when the test passes.
    RecordProperty(enabled ? "cost_compressed" : "cost_whole", std::to_string(total));
  }
  EXPECT_LT(*totals[1], *totals[0]);
}

ToolPreSelector selector(bool enabled) {
  ToolExecutionConfig config;
  config.enabled = enabled;
  return ToolPreSelector(config);
}

using Commands = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Reduces each command to its name and arguments for comparing, and checks on the way that none
// sets a working directory or asks for confirmation. Those checks report a failure without
// stopping the test.
Commands plain(const std::vector<LocalCommand>& commands) {
  Commands out;
  for (const LocalCommand& c : commands) {
    EXPECT_FALSE(c.working_dir.has_value());
    EXPECT_FALSE(c.requires_confirmation);
    out.emplace_back(c.command, c.args);
  }
  return out;
}

const std::pair<std::string, std::vector<std::string>> kLsSrc{"ls", {"-la", "src"}};
const std::pair<std::string, std::vector<std::string>> kLsTests{"ls", {"-la", "tests"}};
const std::pair<std::string, std::vector<std::string>> kFind{"find", {".", "-type", "f"}};

TEST(ToolPreSelector, ExtractsListingAndCountingCommands) {
  struct Case {
    std::string text;
    Commands expected;
  };
  // Words are matched whatever their case. A message naming both src and tests gets the listing of
  // src alone, but a listing and a count can go together, listing first. Counting needs files to
  // be mentioned: "count the lines" selects nothing.
  const std::vector<Case> cases{
      {"show me the src folder", {kLsSrc}},
      {"list the tests", {kLsTests}},
      {"list src and count all files", {kLsSrc, kFind}},
      {"how many files are in the repo", {kFind}},
      {"show it", {}},
      {"LIST the SRC and TEST dirs", {kLsSrc}},
      {"What's in the test folder", {kLsTests}},
      {"count the lines", {}},
      {"HOW MANY FILES", {kFind}},
  };
  for (const Case& c : cases) {
    // The assistant's later message contains words that would select both commands; "show it"
    // still expects none, so the choice must rest on the user's message.
    const std::vector<ChatMessage> conversation{msg(MessageRole::User, c.text),
                                                msg(MessageRole::Assistant, "list src, count files")};
    const IntentClassification shell{Intent::Shell, 0.8f, "", {}};
    EXPECT_EQ(plain(selector(true).select(shell, conversation)), c.expected) << c.text;
  }
  // An empty conversation gives no commands; there is no last message to look at.
  EXPECT_TRUE(selector(true).extract_commands(std::vector<ChatMessage>{}).empty());
}

TEST(ToolPreSelector, RunsOnlyForShellOrConfidentSimpleCode) {
  const std::vector<ChatMessage> conversation{msg(MessageRole::User, "list src")};
  struct Case {
    bool enabled;
    Intent intent;
    float confidence;
    bool runs;
  };
  // Shell runs at any confidence, even 0.1, while SimpleCode must be strictly above 0.8. A NaN
  // confidence compares false with everything, so the condition has to be written as "greater
  // than"; a negated "not at most" would let it through. Debug and Meta stay out however high they
  // score, and the switch overrides all of it.
  const std::vector<Case> cases{
      {true, Intent::Shell, 0.1f, true},        {false, Intent::Shell, 0.9f, false},
      {true, Intent::Debug, 0.99f, false},      {true, Intent::SimpleCode, 0.8f, false},
      {true, Intent::SimpleCode, 0.81f, true},  {true, Intent::Meta, 0.9f, false},
      {true, Intent::SimpleCode, std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const Case& c : cases) {
    const auto got = selector(c.enabled).select(IntentClassification{c.intent, c.confidence, "", {}}, conversation);
    EXPECT_EQ(plain(got), c.runs ? Commands{kLsSrc} : Commands{}) << c.intent.name() << " " << c.confidence;
  }
}

TEST(ImageProcessor, JudgesDecorativePaths) {
  ImagePipelineConfig config;
  // The capital in "Assets" is deliberate test data: configured names are compared as written with
  // a lower-cased path, so this entry does not catch "/assets/shot.png".
  config.ignored_directories = {"node_modules", "Assets"};
  const ImageProcessor processor(config);
  struct Case {
    std::string path;  // already lower-cased
    bool decorative;
  };
  // Words such as logo and icon match anywhere in the path, even inside "iconography", while
  // ".svg" has to end it, which spares "x.svgz". An ignored directory needs the same separator on
  // both sides, so one at the very start of the path or between mixed slashes is not recognised.
  const std::vector<Case> cases{
      {"assets/logo.png", true},          {"docs/architecture.png", false},
      {"img/heroes/x.png", true},         {"src/iconography.jpg", true},
      {"web/node_modules/pkg/shot.png", true}, {"node_modules/pkg/shot.png", false},
      {"c:\\web\\node_modules\\shot.png", true}, {"web/node_modules\\shot.png", false},
      {"diagram.svg", true},              {"favicon", true},
      {"x.ico", true},                    {"x.icon.png", true},
      {"x.svgz", false},                  {"/assets/shot.png", false},
      {"screen.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(processor.is_decorative_path(c.path), c.decorative) << c.path;
}

TEST(ProcessImages, DropsDecorativeImagesKeepingTheOriginalPath) {
  Config config;
  config.image_pipeline.ignored_directories = {"node_modules"};
  const Pipeline pipeline(config, LlmClient(LlmConfig{}, nullptr));
  // The capitals in Logo.PNG and diagram.SVG match only once the path is lower-cased for judging,
  // yet each result must carry the path as it was given.
  const std::vector<ImageInput> images{{"assets/Logo.PNG", std::nullopt},
                                       {"docs/Architecture.png", std::string("data")},
                                       {"diagram.SVG", std::nullopt},
                                       {"web/node_modules/pkg/shot.png", std::nullopt}};
  const auto results = pipeline.process_images(images);
  ASSERT_EQ(results.size(), 4u);
  const std::vector<bool> dropped{true, false, true, true};
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ImageProcessingResult& r = results[i];
    EXPECT_EQ(r.path, images[i].path);
    // No text or caption is produced here, not even for the image that comes with data.
    EXPECT_FALSE(r.ocr_text.has_value());
    EXPECT_FALSE(r.caption.has_value());
    if (dropped[i]) {
      // The verdict is the same for a name, an extension and an ignored directory, so it does not
      // tell which rule applied.
      EXPECT_EQ(r.verdict, "Decorative image (logo/icon/favicon)") << r.path;
      EXPECT_EQ(r.transmission, ImageTransmission::Dropped);
      EXPECT_FALSE(r.compressed_path.has_value());
    } else {
      EXPECT_EQ(r.verdict, "Image passed relevance check, using compressed format") << r.path;
      EXPECT_EQ(r.transmission, ImageTransmission::Compressed);
      // The compressed path is simply the original one; it is set for images that are kept and
      // stays empty for dropped ones.
      EXPECT_EQ(r.compressed_path, std::optional<std::string>(images[i].path));
    }
  }

  // The new setting is given to a second pipeline built from the changed config. With it off, the
  // ignored directory no longer drops an image either.
  config.image_pipeline.drop_decorative = false;
  const Pipeline keep_all(config, LlmClient(LlmConfig{}, nullptr));
  for (const ImageProcessingResult& r : keep_all.process_images(images)) {
    EXPECT_EQ(r.transmission, ImageTransmission::Compressed) << r.path;
  }
}

}  // namespace
}  // namespace kestrane
