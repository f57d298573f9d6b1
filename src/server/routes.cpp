// The route table of the proxy.
#include "server/handlers.hpp"
#include "server/server.hpp"

namespace kestrane {

http::Handler make_router(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](http::Request request) -> boost::asio::awaitable<http::Response> {
    if (request.path == "/v1/chat/completions") {
      co_return co_await chat_completions_handler(state, std::move(request));
    }
    if (request.path == "/v1/models") co_return models_handler(*state);
    if (request.path == "/health") co_return health_handler();
    if (request.path == "/stats") co_return stats_handler(*state);
    http::Response not_found;
    not_found.status = 404;
    co_return not_found;
  };
}

}  // namespace kestrane
