// The keyword classifier: an intent from fixed keyword groups, without a model call.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "intent/keyword_matcher.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace kestrane {

class FastClassifier {
 public:
  // The reasoning of a newest user turn that holds text, but none of the
  // user's own words once the agents' blocks are removed: not classified.
  static constexpr std::string_view kNoUserWords = "No words of the user in the last user message";

  // Classifies the user's own words in the last user message (see user_words,
  // with the default routing.ignore-tags) by the first keyword group (in
  // fixed order) with any keyword in their lower-cased text. Pure; never fails.
  static IntentClassification classify_fast(std::span<const ChatMessage> messages);
  // The same with the given tags.
  static IntentClassification classify_fast(std::span<const ChatMessage> messages,
                                            std::span<const std::string> ignore_tags);

  // A classification with the keyword that decided it (its trailing space
  // dropped; empty when none did).
  struct Explained {
    IntentClassification classification;
    std::string_view keyword;
  };
  static Explained classify_explained(std::span<const ChatMessage> messages,
                                      std::span<const std::string> ignore_tags);
  // The keyword classification of words already picked (not lower-cased yet).
  static Explained classify_words(std::string_view words);

  // The keyword table: group 0 (SHELL) to 7 (EXPLORATION), in table order.
  static std::span<const KeywordMatcher::Keyword> keywords();
};

}  // namespace kestrane
