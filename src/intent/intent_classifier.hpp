// Classification by the local model, its tolerant reply reader, and the routing decision.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>

#include "config/config.hpp"
#include "error/result.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace kestrane {

// The system prompt of the classification call.
extern const std::string_view kClassifierSystemPrompt;
// The instructions placed before the user's text (872 bytes, no final newline).
extern const std::string_view kClassifierPrompt;

class IntentClassifier {
 public:
  IntentClassifier(LlmClient llm, RoutingConfig routing)
      : llm_(std::move(llm)), routing_(std::move(routing)) {}

  // Asks the local model to classify the last user message. A missing or empty
  // user message gives UNKNOWN, 0.0, "No user message found" without a call.
  // Errors of the call are returned unchanged. `messages` and the classifier
  // must outlive the returned awaitable.
  boost::asio::awaitable<Result<IntentClassification>> classify(
      std::span<const ChatMessage> messages) const;

  // Reads the model's reply: the JSON inside a ```json fence, else from the
  // first "{" to the last "}", else from the first "[" to the last "]", else
  // the trimmed text. Missing or mistyped members take defaults. Fails (kind
  // Intent) only when that text is not one JSON value.
  static Result<IntentClassification> parse_classification_response(std::string_view reply);

  // The route for a classification, by the explicit intent lists, then the
  // confidence threshold; writes one DEBUG line (target kestrane::intent).
  Route make_routing_decision(const IntentClassification& classification) const;

  const RoutingConfig& routing() const { return routing_; }
  const LlmClient& llm() const { return llm_; }

 private:
  LlmClient llm_;
  RoutingConfig routing_;
};

}  // namespace kestrane
