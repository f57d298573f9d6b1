// Classification of the last user message by the local model.
#include "intent/intent_classifier.hpp"

#include <fmt/format.h>

#include "intent/fast_classifier.hpp"
#include "intent/user_text.hpp"

namespace kestrane {

boost::asio::awaitable<Result<IntentClassification>> IntentClassifier::classify(
    std::span<const ChatMessage> messages) const {
  // Only the user's own words: the blocks agents add to the turn are not asked about.
  std::string words;
  if (newest_user_words(messages, routing_.ignore_tags, words) == nullptr) {
    const ChatMessage* user = last_user_message(messages);
    const bool scaffolding_only = user != nullptr && user->content.text_size() != 0;
    co_return IntentClassification{
        Intent::Unknown, 0.0f,
        std::string(scaffolding_only ? FastClassifier::kNoUserWords : "No user message found"),
        std::nullopt};
  }

  std::vector<ChatMessage> request;
  request.push_back(ChatMessage{MessageRole::User,
                                fmt::format("{}\n\nUser request:\n{}", kClassifierPrompt, words),
                                std::nullopt, std::nullopt, std::nullopt});
  // Named, not temporaries inside the co_await: g++ 12 may destroy those twice.
  std::string system_prompt(kClassifierSystemPrompt);
  auto reply = co_await llm_.chat_completion(std::move(request), std::move(system_prompt));
  if (!reply) co_return std::move(reply).error();

  const std::vector<ChatCompletionChoice>& choices = reply->choices;
  const std::string text = choices.empty() ? std::string() : choices.front().message.content.text_content();
  co_return parse_classification_response(text);
}

}  // namespace kestrane
