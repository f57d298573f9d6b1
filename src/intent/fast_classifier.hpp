// The keyword classifier: an intent from fixed keyword groups, without a model call.
#pragma once

#include <span>

#include "intent/keyword_matcher.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace kestrane {

class FastClassifier {
 public:
  // Classifies the last user message by the first keyword group (in fixed
  // order) with any keyword in its lower-cased text. Pure; never fails.
  static IntentClassification classify_fast(std::span<const ChatMessage> messages);

  // The keyword table: group 0 (SHELL) to 7 (EXPLORATION), in table order.
  static std::span<const KeywordMatcher::Keyword> keywords();
};

}  // namespace kestrane
