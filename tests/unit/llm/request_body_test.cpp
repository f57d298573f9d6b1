// The body of the classification call to the local model.
#include <gtest/gtest.h>

#include "llm/llm_client.hpp"

namespace kestrane {
namespace {

// Builds the request body from a configuration, one user message and a system prompt, and compares
// it byte for byte, without sending anything. The prompt becomes the first message, ahead of the
// caller's.
TEST(LlmRequestBody, HasExactlyTheFiveMembersInOrder) {
  LlmConfig config;
  config.model = "local-model";
  config.temperature = 0.7f;
  config.top_p = 0.123456789f;
  // This and the next two settings are given values to show that they stay out of the body.
  config.top_k = 99;
  config.repeat_penalty = 2.5f;
  config.max_context = 1234;
  const LlmClient client(config, nullptr);
  const std::vector<ChatMessage> messages{
      ChatMessage{MessageRole::User, "classify \"this\"", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(client.request_body(messages, "be brief"),
            R"({"model":"local-model","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"classify \"this\""}],"temperature":0.7,"top_p":0.12345679,)"
            R"("stream":false})");
}

}  // namespace
}  // namespace kestrane
