// Fuzz target: the classification reply reader, and the keyword classifier and
// line compressor against plain reference versions, all on the same bytes.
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

// Each group in order, each keyword with its own search.
int reference_group(const std::string& lowered) {
  // The lowest group wins wherever its keyword stands, even when a higher group's keyword comes
  // earlier in the text.
  for (int group = 0; group < 8; ++group) {
    for (const KeywordMatcher::Keyword& keyword : FastClassifier::keywords()) {
      if (keyword.group == group && lowered.find(keyword.text) != std::string::npos) return group;
    }
  }
  return KeywordMatcher::kNoMatch;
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
  // Taking substr(1) of an empty view would throw. Otherwise split is at most rest.size(): with
  // first byte 5 and three bytes after it, split is 3 and the second part is empty.
  const std::string_view rest = size == 0 ? text : text.substr(1);
  for (const MessageContent& content :
       {MessageContent(std::string(text)),
        MessageContent(std::vector<ContentPart>{ContentPart::text(std::string(rest.substr(0, split))),
                                                ContentPart::image("x.png"),
                                                ContentPart::text(std::string(rest.substr(split)))})}) {
    const std::vector<ChatMessage> conversation{
        ChatMessage{MessageRole::User, content, std::nullopt, std::nullopt, std::nullopt}};
    const IntentClassification got = FastClassifier::classify_fast(conversation);
    // Only the plain form of an empty input gets here, since the other form has three parts even
    // when their texts are empty.
    if (content.empty()) {
      check(got.reasoning == "No user message found", "empty content has no user message");
      continue;
    }
    const int expected = reference_group(lowered_text(content));
    // Indexed by keyword group, not by Intent value: group 1 is Meta, whose enum value is 6.
    static const Intent kIntents[] = {Intent::Shell,  Intent::Meta,   Intent::SimpleCode,   Intent::Debug,
                                      Intent::Vision, Intent::Review, Intent::Architecture, Intent::Exploration};
    check(got.intent == (expected < 0 ? Intent(Intent::Unknown) : kIntents[expected]), "keyword classification agrees");
  }

  TextCompressionConfig config;
  // A limit of 0 to 7 lets short inputs reach both outcomes below.
  config.max_files_in_listing = size == 0 ? 0 : data[0] % 8;
  const std::string compressed = ContextCompressor(config).compress(text);
  const auto lines = reference_lines(text);
  if (lines.size() <= config.max_files_in_listing) {
    check(compressed == text, "short text unchanged");
  } else {
    // For "a\r\nb\nc" the limit is 97 % 8 = 1, so the header reports 3 lines, showing first 1, and
    // "a\n" follows without its "\r".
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
