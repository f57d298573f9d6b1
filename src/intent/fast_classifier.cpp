// The keyword classifier: an intent from fixed keyword groups, without a model call.
#include "intent/fast_classifier.hpp"

#include <array>

#include "config/config.hpp"
#include "intent/keyword_matcher.hpp"
#include "intent/user_text.hpp"
#include "types/unicode.hpp"

namespace kestrane {
namespace {

// A group's number in the keyword table is its index in kGroups, so the two tables must be
// reordered together. The lowest matching number wins, wherever the words stand in the text: "fix
// the failing test" holds "fix " (2) and "test" (0) and becomes Shell at 0.8.
struct GroupResult {
  Intent intent;
  float confidence;
  const char* reasoning;
};

// Tried in this order; the first group with any keyword decides.
constexpr std::array<GroupResult, 8> kGroups{{
    {Intent::Shell, 0.8f, "Matched shell-related keywords"},
    {Intent::Meta, 0.9f, "Matched meta-question keywords"},
    {Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
    {Intent::Debug, 0.75f, "Matched debug/error keywords"},
    {Intent::Vision, 0.8f, "Matched vision-related keywords"},
    {Intent::Review, 0.7f, "Matched review/analysis keywords"},
    {Intent::Architecture, 0.7f, "Matched architecture/design keywords"},
    {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords"},
}};

// Trailing spaces are part of a keyword: they stop it matching inside longer words.
constexpr KeywordMatcher::Keyword kKeywords[] = {
    {"list the", 0}, {"show files", 0}, {"ls ", 0}, {"dir ", 0}, {"find ", 0}, {"grep ", 0},
    {"count files", 0}, {"how many", 0}, {"search for", 0}, {"look for", 0}, {"run ", 0},
    {"execute ", 0}, {"build", 0}, {"compile", 0}, {"test", 0},

    {"who are you", 1}, {"what are you", 1}, {"about you", 1}, {"your name", 1},
    {"your capabilities", 1}, {"limitations", 1},

    {"fix ", 2}, {"error in", 2}, {"syntax", 2}, {"regex", 2}, {"how do i ", 2},
    {"what is the ", 2}, {"what does", 2}, {"help me ", 2}, {"one-liner", 2}, {"shorten", 2},
    {"simplify", 2},

    {"error", 3}, {"exception", 3}, {"stack trace", 3}, {"crash", 3}, {"bug", 3},
    {"failed to", 3}, {"not working", 3}, {"why is it", 3}, {"debug", 3},

    {"screenshot", 4}, {"image", 4}, {"picture", 4}, {"photo", 4}, {"diagram", 4},
    {"look at this", 4}, {"see attached", 4}, {"see the", 4},

    {"review", 5}, {"audit", 5}, {"security", 5}, {"performance", 5}, {"analyze", 5},
    {"check ", 5}, {"assess", 5}, {"evaluate", 5},

    {"design", 6}, {"refactor", 6}, {"architecture", 6}, {"improve", 6}, {"restructure", 6},
    {"pattern", 6}, {"new feature", 6}, {"implement", 6}, {"plan ", 6},

    {"how does", 7}, {"how does this work", 7}, {"where is", 7}, {"find where", 7},
    {"understand", 7}, {"explain", 7}, {"document", 7}, {"show me the", 7},
};

const KeywordMatcher& matcher() {
  // Built on the first call, since the constructor sorts and hashes the whole table; later calls
  // share this constant instance, and the language makes its initialization thread-safe.
  static const KeywordMatcher instance{kKeywords};
  return instance;
}

// The confidence of 0.3 lies below that of every group, the lowest of which is 0.7.
IntentClassification unknown(const char* reasoning) {
  return IntentClassification{Intent::Unknown, 0.3f, reasoning, std::nullopt};
}

// The first keyword of `group` that starts a word of `text`, as the matcher
// found it; only asked once a group is known to match.
std::string_view keyword_of(std::string_view text, int group) {
  // Goes by table order, not by position in the text: for "crash after an exception" it gives
  // "exception", which the table lists before "crash".
  for (const KeywordMatcher::Keyword& keyword : kKeywords) {
    if (keyword.group != group) continue;
    // A hit inside a longer word is passed over and the search resumes one byte later: in "latest
    // test" the hit at 2 follows a letter, the one at 7 follows a space and counts.
    for (std::size_t at = text.find(keyword.text); at != std::string_view::npos;
         at = text.find(keyword.text, at + 1)) {
      if (!letter_or_digit_before(text, at)) {
        // Trimming shortens only this view, so "grep " is shown as "grep" while the table keeps
        // its space. The result points into the static table, not into `text`, and so outlives the
        // caller's lower-cased copy.
        std::string_view shown = keyword.text;
        while (shown.ends_with(' ')) shown.remove_suffix(1);
        return shown;
      }
    }
  }
  return {};
}

const std::vector<std::string>& default_tags() {
  static const std::vector<std::string> tags = default_ignore_tags();
  return tags;
}

}  // namespace

std::span<const KeywordMatcher::Keyword> FastClassifier::keywords() { return kKeywords; }

FastClassifier::Explained FastClassifier::classify_words(std::string_view words) {
  // The keywords are lower-case and compared byte by byte, so capitals would not match without
  // this step.
  const std::string text = unicode_lower(words);
  const int group = matcher().lowest_group(text);
  // Must come before the lookup below, because kNoMatch is not an index into kGroups.
  if (group == KeywordMatcher::kNoMatch) return {unknown("No patterns matched, using default"), {}};
  const GroupResult& result = kGroups[static_cast<std::size_t>(group)];
  return {IntentClassification{result.intent, result.confidence, result.reasoning, std::nullopt},
          keyword_of(text, group)};
}

FastClassifier::Explained FastClassifier::classify_explained(
    std::span<const ChatMessage> messages, std::span<const std::string> ignore_tags) {
  std::string words;
  // A null result does not say why there are no words; the checks below tell a missing or empty
  // message from one whose text is not the user's own.
  if (newest_user_words(messages, ignore_tags, words) != nullptr) return classify_words(words);
  const ChatMessage* user = last_user_message(messages);
  if (user == nullptr || user->content.empty()) return {unknown("No user message found"), {}};
  // Passing data() as a C string works because kNoUserWords views a whole literal, which ends in a
  // null byte.
  if (user->content.text_size() != 0) return {unknown(kNoUserWords.data()), {}};
  // Only images: nothing to match, the default result as for any unmatched text.
  return classify_words(words);
}

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages,
                                                   std::span<const std::string> ignore_tags) {
  return classify_explained(messages, ignore_tags).classification;
}

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages) {
  // The default tags live in a function-local static, so the span made from them stays valid
  // throughout the call.
  return classify_fast(messages, default_tags());
}

}  // namespace kestrane
