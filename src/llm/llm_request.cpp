// The body of the classification call to the local model.
#include "llm/llm_client.hpp"

#include "json/codec.hpp"

namespace kestrane {

// The prompt is pushed before the history to keep it first. Fields not set here stay out of the
// JSON, and stream is sent as an explicit false because chat_completion reads the reply as one
// whole body.
std::string LlmClient::request_body(std::span<const ChatMessage> messages,
                                    std::string_view system_prompt) const {
  ChatCompletionRequest request;
  request.model = config_.model;
  request.messages.reserve(messages.size() + 1);
  request.messages.push_back(ChatMessage{MessageRole::System, std::string(system_prompt), std::nullopt,
                                         std::nullopt, std::nullopt});
  request.messages.insert(request.messages.end(), messages.begin(), messages.end());
  request.temperature = config_.temperature;
  request.top_p = config_.top_p;
  request.stream = false;
  return write_json(request);
}

}  // namespace kestrane
