// GET /v1/models: the local model and the remote API's models.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "http/message.hpp"

namespace kestrane {

struct AppState;

// How long a remote model list is served from memory before it is fetched again.
inline constexpr std::chrono::minutes kModelListTtl{5};

// {"data":[...],"object":"list"}: the local model (llm.model) first, then the
// models of the remote API, fetched with the request's credential and kept
// for kModelListTtl per credential (by a digest of it, never the credential
// itself). A request that names the Messages API (anthropic-version or
// x-api-key) gets the models of messages.upstream-url's /v1/models, others
// those of server.upstream-url's /models. Without a credential, or when the
// remote list cannot be had, the local model alone.
boost::asio::awaitable<http::Response> models_list_handler(std::shared_ptr<const AppState> state,
                                                           http::Request request);

}  // namespace kestrane
