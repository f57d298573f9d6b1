// The client through which the proxy asks the local model for a completion of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "error/result.hpp"
#include "types/chat.hpp"

namespace kestrane {
namespace http {
class Client;
}

// Sends one non-streaming chat completion to `llm.endpoint` and reads the
// reply. Cheap to copy: copies share one HTTP client (pool), which is
// internally synchronised, so any number of calls may run at once.
class LlmClient {
 public:
  // Uses the given HTTP client; `client` may be null only for an LlmClient that
  // is never asked for a completion (pure-logic tests).
  LlmClient(LlmConfig config, std::shared_ptr<http::Client> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  // Builds its own HTTP client with a whole-request time limit of
  // `timeout-secs`. Failure: a Config error holding a Validation error with
  // the HTTP client's message.
  static Result<LlmClient> create(LlmConfig config, boost::asio::any_io_executor executor);

  // POSTs {"model","messages","temperature","top_p","stream":false}, the
  // system prompt first, and decodes the reply. Errors: Timeout (no reply
  // headers within `timeout-secs`), Http (transport), Llm (status outside
  // 2xx, undecodable body). The client must outlive the returned awaitable.
  boost::asio::awaitable<Result<ChatCompletionResponse>> chat_completion(
      std::vector<ChatMessage> messages, std::string system_prompt) const;

  // The body that chat_completion posts.
  std::string request_body(std::span<const ChatMessage> messages, std::string_view system_prompt) const;

  const LlmConfig& config() const { return config_; }

 private:
  LlmConfig config_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace kestrane
