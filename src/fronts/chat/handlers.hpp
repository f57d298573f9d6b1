// The request handlers and the chat paths behind "/v1/chat/completions".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace kestrane {

using SharedState = std::shared_ptr<const AppState>;
using OptionalAuthorization = std::optional<std::string>;

// Who sent a chat request, as the remote API gets to know it.
struct ChatCaller {
  // The client's credential, which the guard never reports as a finding.
  OptionalAuthorization authorization;
  // The client's headers as the header policy passes them to the remote API
  // (the credential among them); the local model gets none of them.
  http::Headers headers;
};

// {"service":"kestrane","status":"healthy","version":"0.1.0"}
http::Response health_handler();
// The one local model, as an OpenAI-style model list.
http::Response models_handler(const AppState& state);
// The counters and configuration facts.
http::Response stats_handler(const AppState& state);

// Runs chat_request under the request's trace (request id, record).
boost::asio::awaitable<http::Response> chat_completions_handler(SharedState state,
                                                                http::Request request);

// Reads, counts and logs a chat request and hands it to its path; any error
// becomes its JSON error reply. The authorization value is never logged.
boost::asio::awaitable<http::Response> chat_request(SharedState state, http::Request request);

// Bypass: the request as sent to the upstream, the upstream's reply relayed.
boost::asio::awaitable<Result<http::Response>> upstream_passthrough(
    SharedState state, ChatCompletionRequest request, ChatCaller caller);

// Plain requests that are neither streamed nor bypassed: the fast local
// routing rule, then the local model or the normal path.
boost::asio::awaitable<Result<http::Response>> route_plain_request(
    SharedState state, ChatCompletionRequest request, ChatCaller caller);

// The local model's plain answer relayed; never sends an authorization.
boost::asio::awaitable<Result<http::Response>> local_llm_passthrough(ChatCompletionRequest request,
                                                                     SharedState state);

// The pipeline, then the canned answer, the cache answer or the upstream forward.
boost::asio::awaitable<Result<http::Response>> non_stream_chat_completions(
    SharedState state, ChatCompletionRequest request, ChatCaller caller);

// Streaming requests: relayed as server-sent events through the relay stream.
boost::asio::awaitable<Result<http::Response>> stream_chat_completions(
    SharedState state, ChatCompletionRequest request, ChatCaller caller);

// The JSON error reply of an error.
http::Response error_response(const Error& error);

}  // namespace kestrane
