// The route table of the proxy, wrapped in the transport's CORS layer.
#include "http/router.hpp"
#include "metrics/handlers.hpp"
#include "server/handlers.hpp"
#include "server/server.hpp"

namespace kestrane {

http::Handler make_router(std::shared_ptr<const AppState> state) {
  using boost::asio::awaitable;
  http::Router router;
  router.route("/v1/chat/completions", [state](http::Request request) -> awaitable<http::Response> {
    co_return co_await chat_completions_handler(state, std::move(request));
  });
  router.route("/v1/models", [state](http::Request) -> awaitable<http::Response> {
    co_return models_handler(*state);
  });
  router.route("/health", [](http::Request) -> awaitable<http::Response> {
    co_return health_handler();
  });
  router.route("/stats", [state](http::Request) -> awaitable<http::Response> {
    co_return stats_handler(*state);
  });
  router.route("/ready", [state](http::Request) -> awaitable<http::Response> {
    co_return metrics::ready_handler(*state);
  });
  router.route("/metrics", [state](http::Request) -> awaitable<http::Response> {
    co_return metrics::metrics_handler(*state);
  });
  router.route("/dashboard", [](http::Request) -> awaitable<http::Response> {
    co_return metrics::dashboard_handler();
  });
  router.route("/requests", [state](http::Request request) -> awaitable<http::Response> {
    co_return metrics::requests_handler(state->recent_requests.get(), request);
  });
  return std::move(router).into_handler();
}

}  // namespace kestrane
