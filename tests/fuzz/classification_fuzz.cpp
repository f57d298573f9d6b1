// Fuzz target: the classification reply reader, the keyword classifier, the
// removal of agents' blocks and the line compressor against plain reference
// versions, all on the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "intent/fast_classifier.hpp"
#include "intent/intent_classifier.hpp"
#include "intent/user_text.hpp"
#include "pipeline/context_compressor.hpp"
#include "types/unicode.hpp"

namespace {

using namespace kestrane;

// Feeds one input to the reply parser, the keyword classifier and the line compressor, and aborts
// at the first broken expectation so that the fuzzer reports a crash. The classifier sees the
// bytes twice, as plain text and as two text parts around an image. Its answer and the
// compressor's are compared with results rebuilt by simple, direct searches.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Whether `keyword` occurs in `text` where a word starts: at the start, or
// after a character that is not a letter or digit.
bool starts_a_word(const std::string& text, std::string_view keyword) {
  for (std::size_t at = text.find(keyword); at != std::string::npos; at = text.find(keyword, at + 1)) {
    if (!letter_or_digit_before(text, at)) return true;
  }
  return false;
}

// Each group in order, each keyword with its own search.
int reference_group(const std::string& lowered) {
  for (int group = 0; group < 8; ++group) {
    for (const KeywordMatcher::Keyword& keyword : FastClassifier::keywords()) {
      if (keyword.group == group && starts_a_word(lowered, keyword.text)) return group;
    }
  }
  return KeywordMatcher::kNoMatch;
}

bool contains_ci(std::string_view text, std::string_view word) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(word) != std::string::npos;
}

// Text lines: split at "\n", a "\r" before it dropped, no empty line after a final "\n".
std::vector<std::string_view> reference_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a "\r" before a "\n" goes: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto parsed = IntentClassifier::parse_classification_response(text);
  if (parsed.ok()) {
    check(!parsed->intent.name().empty(), "an intent has a name");
  } else {
    check(parsed.error().kind() == Error::Kind::Intent, "a reply error is of kind Intent");
    check(parsed.error().message().starts_with("Failed to parse intent classification: "), "error text");
  }

  // The first byte splits the rest into two text parts.
  const std::size_t split = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1);
  const std::string_view rest = size == 0 ? text : text.substr(1);
  for (const MessageContent& content :
       {MessageContent(std::string(text)),
        MessageContent(std::vector<ContentPart>{ContentPart::text(std::string(rest.substr(0, split))),
                                                ContentPart::image("x.png"),
                                                ContentPart::text(std::string(rest.substr(split)))})}) {
    const std::vector<ChatMessage> conversation{
        ChatMessage{MessageRole::User, content, std::nullopt, std::nullopt, std::nullopt}};
    const IntentClassification got = FastClassifier::classify_fast(conversation, {});
    if (content.empty()) {
      check(got.reasoning == "No user message found", "empty content has no user message");
      continue;
    }
    const std::string words = user_words(content, {});
    if (words.empty() && content.text_size() != 0) {
      check(got.reasoning == FastClassifier::kNoUserWords, "a turn without words is not classified");
      continue;
    }
    const int expected = reference_group(unicode_lower(words));
    static const Intent kIntents[] = {Intent::Shell,  Intent::Meta,   Intent::SimpleCode,   Intent::Debug,
                                      Intent::Vision, Intent::Review, Intent::Architecture, Intent::Exploration};
    check(got.intent == (expected < 0 ? Intent(Intent::Unknown) : kIntents[expected]), "keyword classification agrees");
  }

  // A reminder block after the user's words takes nothing from them and adds
  // nothing, whatever it holds, as long as it is closed where it ends.
  const std::string_view words = rest.substr(0, split);
  const std::string_view block = rest.substr(split);
  if (words.find('<') == std::string_view::npos && !contains_ci(block, "</system-reminder")) {
    const std::vector<std::string> tags{"system-reminder"};
    const std::string wrapped =
        std::string(words) + "\n<system-reminder>" + std::string(block) + "</system-reminder>";
    check(user_words(MessageContent(wrapped), tags) == user_words(MessageContent(std::string(words)), tags),
          "a closed reminder block is removed whole");
    if (block.find('>') == std::string_view::npos) {
      const std::string open = std::string(words) + "<SYSTEM-REMINDER " + std::string(block);
      check(user_words(MessageContent(open), tags) == user_words(MessageContent(std::string(words)), tags),
            "a reminder left open runs to the end");
    }
  }

  TextCompressionConfig config;
  config.max_files_in_listing = size == 0 ? 0 : data[0] % 8;
  const std::string compressed = ContextCompressor(config).compress(text);
  const auto lines = reference_lines(text);
  if (lines.size() <= config.max_files_in_listing) {
    check(compressed == text, "short text unchanged");
  } else {
    std::string expected = "[Output truncated: " + std::to_string(lines.size()) + " lines -> showing first " +
                           std::to_string(config.max_files_in_listing) + "]\n";
    for (std::size_t i = 0; i < config.max_files_in_listing; ++i) {
      expected.append(lines[i]);
      expected += '\n';
    }
    check(compressed == expected, "long text cut to its first lines");
  }
  return 0;
}
