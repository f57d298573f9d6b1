// Keyword classification of the last user message.
#include "intent/fast_classifier.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "intent/keyword_matcher.hpp"

namespace kestrane {
namespace {

// Takes the content by value and moves it on, so a literal, a string and a list of parts can all
// be passed.
ChatMessage msg(MessageRole role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}
ChatMessage user(MessageContent content) { return msg(MessageRole::User, std::move(content)); }

struct TextCase {
  std::string text;
  Intent intent;
  // Belongs to the group and not to the number of matches: 0.9 for meta, 0.8 for shell and vision,
  // 0.75 for debug, 0.7 for the other groups and 0.3 when nothing matches.
  float confidence;
  std::string reasoning;
};

// Carries no state; TEST_P needs the class so that each row of the table runs as a test of its
// own.
class ClassifyText : public ::testing::TestWithParam<TextCase> {};

// The earliest group with a match wins, wherever its keyword stands in the text. "Explain the
// design" gives Architecture although "explain" comes first, because the exploration group is
// tried last. "fix this bug" holds "fix " and "bug", and simple code comes before debug.
TEST_P(ClassifyText, GivesGroupOfFirstMatchingKeyword) {
  const TextCase& c = GetParam();
  const std::vector<ChatMessage> conversation{user(c.text)};
  const IntentClassification got = FastClassifier::classify_fast(conversation);
  EXPECT_EQ(got.intent, c.intent) << c.text << " gave " << got.intent.name();
  EXPECT_EQ(got.confidence, c.confidence) << c.text;
  EXPECT_EQ(got.reasoning, c.reasoning) << c.text;
  // The keyword pass names a group only and leaves the finer intent empty.
  EXPECT_FALSE(got.sub_intent.has_value());
}

// The expected reasons word for word, used by the table below and by the test of message parts.
const std::string kShell = "Matched shell-related keywords";
const std::string kMeta = "Matched meta-question keywords";
const std::string kSimple = "Matched simple code keywords";
const std::string kDebug = "Matched debug/error keywords";
const std::string kVision = "Matched vision-related keywords";
const std::string kReview = "Matched review/analysis keywords";
const std::string kArch = "Matched architecture/design keywords";
const std::string kExplore = "Matched exploration/understanding keywords";
const std::string kDefault = "No patterns matched, using default";

// A space at the end of a keyword is part of it: "ls", "plan" and "fix\nthe parser" miss "ls ",
// "plan " and "fix ", while "ls -la" and "plan it" match. The byte before a keyword must not
// belong to a letter or digit, and letters beyond ASCII count: "3test", "élist the files" and
// "日本test" match nothing, but a bracket, a colon or a long dash may stand there. Case is ignored.
INSTANTIATE_TEST_SUITE_P(
    Texts, ClassifyText,
    ::testing::Values(
        TextCase{"fix this bug", Intent::SimpleCode, 0.7f, kSimple},
        TextCase{"write a test for the parser", Intent::Shell, 0.8f, kShell},
        TextCase{"Explain the design", Intent::Architecture, 0.7f, kArch},
        TextCase{"who are you and can you debug this", Intent::Meta, 0.9f, kMeta},
        TextCase{"Please LIST THE directories", Intent::Shell, 0.8f, kShell},
        TextCase{"please help, my code needs a fix", Intent::Unknown, 0.3f, kDefault},
        TextCase{"fix\nthe parser", Intent::Unknown, 0.3f, kDefault},
        TextCase{"there is an error in line 3", Intent::SimpleCode, 0.7f, kSimple},
        TextCase{"it throws an exception", Intent::Debug, 0.75f, kDebug},
        TextCase{"find where foo is defined", Intent::Shell, 0.8f, kShell},
        TextCase{"what is in this image", Intent::Vision, 0.8f, kVision},
        TextCase{"please review my change", Intent::Review, 0.7f, kReview},
        TextCase{"how does this work", Intent::Exploration, 0.7f, kExplore},
        TextCase{"hello there", Intent::Unknown, 0.3f, kDefault},
        TextCase{"ls", Intent::Unknown, 0.3f, kDefault},
        TextCase{"ls -la", Intent::Shell, 0.8f, kShell},
        TextCase{"Ich habe einen CRASH gesehen, STRAẞE", Intent::Debug, 0.75f, kDebug},
        TextCase{"ÜBER DAS DESIGN", Intent::Architecture, 0.7f, kArch},
        TextCase{"plan", Intent::Unknown, 0.3f, kDefault},
        TextCase{"plan it", Intent::Architecture, 0.7f, kArch},
        // A keyword counts only where it starts a word.
        TextCase{"the skills are listed below", Intent::Unknown, 0.3f, kDefault},
        TextCase{"use the latest version", Intent::Unknown, 0.3f, kDefault},
        TextCase{"rebuild it", Intent::Unknown, 0.3f, kDefault},
        TextCase{"list the files", Intent::Shell, 0.8f, kShell},
        TextCase{"run tests", Intent::Shell, 0.8f, kShell},
        TextCase{"(ls -la)", Intent::Shell, 0.8f, kShell},
        TextCase{"ran:test", Intent::Shell, 0.8f, kShell},
        TextCase{"3test", Intent::Unknown, 0.3f, kDefault},
        TextCase{"élist the files", Intent::Unknown, 0.3f, kDefault},
        TextCase{"日本test", Intent::Unknown, 0.3f, kDefault},
        TextCase{"—test it", Intent::Shell, 0.8f, kShell},
        TextCase{"ΔESIGN", Intent::Unknown, 0.3f, kDefault},
        TextCase{"a DESIGN", Intent::Architecture, 0.7f, kArch}));

TEST(FastClassifier, MissingUserMessage) {
  // No messages, none from the user, an empty last one, and one without parts. The third row shows
  // that the search stops at the newest user message: falling back to "run the build" would give
  // Shell. The second would give Shell too if roles were ignored.
  const std::vector<std::vector<ChatMessage>> conversations{
      {},
      {msg(MessageRole::System, "run the tests"), msg(MessageRole::Assistant, "fix it")},
      {user("run the build"), msg(MessageRole::Assistant, "ok"), user("")},
      {user(std::vector<ContentPart>{})},
  };
  for (const auto& conversation : conversations) {
    const IntentClassification got = FastClassifier::classify_fast(conversation);
    EXPECT_EQ(got.intent, Intent::Unknown);
    EXPECT_EQ(got.confidence, 0.3f);
    // Intent and confidence equal those of a text without a match, so the reason alone tells the
    // two apart.
    EXPECT_EQ(got.reasoning, "No user message found");
  }
}

TEST(FastClassifier, LaterMessagesOfOtherRolesAreSkipped) {
  // The two later messages hold "run ", "build", "list the", "test" and "grep ", all from the
  // shell group, which comes before meta. Getting Meta therefore shows that neither was searched.
  const std::vector<ChatMessage> conversation{
      user("who are you"),
      msg(MessageRole::Assistant, "I can run the build and list the files for you, then test it"),
      msg(MessageRole::Tool, "grep output"),
  };
  EXPECT_EQ(FastClassifier::classify_fast(conversation).intent, Intent::Meta);
}

TEST(FastClassifier, PartsAreLowerCasedAndJoinedWithoutMatchingAcrossBoundaries) {
  using P = std::vector<ContentPart>;
  struct Case {
    P parts;
    Intent intent;
    std::string reasoning;
  };
  // No keyword may arise where two parts meet. "how" and "many files" do not give "how many", so
  // they are not joined by a space; "fix" and " it" do not give "fix ", so they are not simply run
  // together either, even with an image between them. The name of an image is not searched:
  // "screenshot.png" alone matches nothing, though the message still counts as found.
  const std::vector<Case> cases{
      {P{ContentPart::text("how"), ContentPart::text("many files")}, Intent::Unknown, kDefault},
      {P{ContentPart::text("HOW MANY"), ContentPart::text("files")}, Intent::Shell, kShell},
      {P{ContentPart::text("fix"), ContentPart::image("x.png"), ContentPart::text(" it")}, Intent::Unknown,
       kDefault},
      {P{ContentPart::image("screenshot.png")}, Intent::Unknown, kDefault},
      {P{ContentPart::image("a.png"), ContentPart::text("SEE THE chart")}, Intent::Vision, kVision},
  };
  for (const Case& c : cases) {
    const std::vector<ChatMessage> conversation{user(c.parts)};
    const IntentClassification got = FastClassifier::classify_fast(conversation);
    EXPECT_EQ(got.intent, c.intent) << MessageContent(c.parts).text_content();
    EXPECT_EQ(got.reasoning, c.reasoning) << MessageContent(c.parts).text_content();
  }
}

// Each keyword on its own classifies to its group, unless a keyword of an
// earlier group starts one of its words (as "find where" holds "find ").
TEST(FastClassifier, EveryKeywordSelectsItsGroup) {
  // The position in this list is the group number and thus the priority. The spaces at the end of
  // some keywords matter and have to be kept.
  const std::vector<std::vector<std::string>> groups{
      {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for",
       "look for", "run ", "execute ", "build", "compile", "test"},
      {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"},
      {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
       "shorten", "simplify"},
      {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"},
      {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"},
      {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"},
      {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement",
       "plan "},
      {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
       "show me the"},
  };
  // Runs parallel to groups, index for index; a new group needs an entry in both.
  const Intent intents[] = {Intent::Shell,  Intent::Meta,   Intent::SimpleCode,   Intent::Debug,
                            Intent::Vision, Intent::Review, Intent::Architecture, Intent::Exploration};
  // Flattened to pairs of text and group, so the comparison below also fixes the order of the
  // keywords and catches one that was added or dropped on one side only.
  std::vector<std::pair<std::string, int>> table;
  for (const auto& kw : FastClassifier::keywords()) table.emplace_back(std::string(kw.text), kw.group);
  std::vector<std::pair<std::string, int>> expected;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::string& word : groups[g]) expected.emplace_back(word, static_cast<int>(g));
  }
  EXPECT_EQ(table, expected);

  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::string& word : groups[g]) {
      // The group that has to win for this keyword. It starts as the keyword's own and drops to
      // the lowest earlier group that has a keyword at a word start inside it. Later groups cannot
      // take it over: "error in" stays with simple code although it holds "error" from the debug
      // group.
      std::size_t owner = g;
      for (std::size_t earlier = 0; earlier < g; ++earlier) {
        for (const std::string& other : groups[earlier]) {
          // Goes on one byte after the last hit, so a later occurrence at a word start is still
          // found when the first lies inside a word.
          for (std::size_t at = word.find(other); at != std::string::npos; at = word.find(other, at + 1)) {
            // Looking at one byte is enough because the keywords in the list are plain ASCII. The
            // cast is needed since isalnum is undefined for negative values.
            if (at == 0 || !std::isalnum(static_cast<unsigned char>(word[at - 1]))) {
              owner = std::min(owner, earlier);
            }
          }
        }
      }
      // The brackets are neither letters nor spaces: the keyword still starts a word, and one that
      // ends in a space has to bring that space itself.
      const std::vector<ChatMessage> conversation{user("<<" + word + ">>")};
      EXPECT_EQ(FastClassifier::classify_fast(conversation).intent, intents[owner]) << word;
    }
  }
}

// The one-pass matcher must agree with trying each group in order with find()
// at word starts.
TEST(KeywordMatcher, AgreesWithGroupOrderedSearchOnRandomTexts) {
  // Chosen to overlap. "abc" begins "abcd " and "abcdabcdab" and shares letters with "bcd". "how
  // does" is in group 5 while the longer "how does this work" is in group 4, so a matcher that
  // stops at the first or shortest hit gives the wrong group.
  static const KeywordMatcher::Keyword kWords[] = {
      {"abc", 0},        {"abcd ", 1},      {"bcd", 2},    {"xyz", 2},  {"zab", 3},
      {"abx", 3},        {"cab ", 4},       {"dddd", 1},   {"how does", 5},
      {"how does this work", 4},            {"abcdabcdab", 5},        {"zzzzzzzzz", 6},
  };
  const KeywordMatcher matcher{kWords};
  // The fragments' only non-ASCII characters: a letter and a dash.
  auto word_start = [](const std::string& text, std::size_t at) {
    if (at == 0) return true;
    if (at >= 2 && text.compare(at - 2, 2, "é") == 0) return false;
    return !std::isalnum(static_cast<unsigned char>(text[at - 1]));
  };
  // The slow reference: groups in rising order, each keyword at each place it occurs, and the
  // first one at a word start decides. The bound 6 is the highest group in kWords and has to grow
  // with it.
  auto naive = [&](const std::string& text) {
    for (int group = 0; group <= 6; ++group) {
      for (const auto& kw : kWords) {
        if (kw.group != group) continue;
        for (std::size_t at = text.find(kw.text); at != std::string::npos; at = text.find(kw.text, at + 1)) {
          if (word_start(text, at)) return group;
        }
      }
    }
    return KeywordMatcher::kNoMatch;
  };
  // Fragments: whole keywords, keywords cut short, and single characters.
  // Upper-case letters and the punctuation beside the letters' byte ranges
  // ('@', '[', '`', '{') tell a letter before a keyword from a word start.
  std::vector<std::string> fragments{"a", "b", "c", "d", "x", "y", "z", " ", "\n", "é", "—", "7",
                                     "Q", "_", "@", "[", "`", "{"};
  for (const auto& kw : kWords) {
    fragments.emplace_back(kw.text);
    // Near misses: "abcd " without its space or "how does this work" without its last letter catch
    // a matcher that accepts the beginning of a keyword.
    fragments.emplace_back(kw.text.substr(0, kw.text.size() - 1));
  }
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::vector<int> seen(8, 0);
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    // Every other text is long enough to span several 16-byte blocks.
    const std::size_t pieces = rng() % (round % 2 == 0 ? 12 : 48);
    // At most 11 pieces in even rounds and 47 in odd ones; none at all gives the empty text.
    for (std::size_t i = 0; i < pieces; ++i) text += fragments[rng() % fragments.size()];
    // Also test the text without its first bytes, so keywords sit at every offset.
    const std::string shifted = text.substr(std::min<std::size_t>(text.size(), rng() % 8));
    // The cut can fall inside é and leave its last byte alone at the front. The reference then
    // sees a word start right behind it, and the matcher has to agree.
    for (const std::string& t : {text, shifted}) {
      const int expected = naive(t);
      ASSERT_EQ(matcher.lowest_group(t), expected) << '"' << t << '"';
      // Moved up by one: no match, which is -1, goes to slot 0 and the groups 0 to 6 to slots 1 to
      // 7.
      ++seen[static_cast<std::size_t>(expected + 1)];
    }
  }
  for (int count : seen) EXPECT_GT(count, 0);  // every outcome was exercised
}

}  // namespace
}  // namespace kestrane
