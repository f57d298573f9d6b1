// The route table of the proxy, wrapped in the transport's CORS layer.
#include "http/router.hpp"
#include "server/watch_handlers.hpp"
#include "fronts/chat/handlers.hpp"
#include "fronts/messages/messages_handlers.hpp"
#include "fronts/responses/responses_handler.hpp"
#include "core/request_trace.hpp"
#include "server/models.hpp"
#include "server/server.hpp"
#include "server/surface.hpp"

namespace kestrane {

// Handlers that need the state capture their own shared_ptr to it, which keeps it alive as long as
// the handler returned here. Routes come first, then the not-found handler, then the surface
// settings, since the later steps work on the routes already registered.
http::Handler make_router(std::shared_ptr<const AppState> state) {
  using boost::asio::awaitable;
  http::Router router;
  router.route("/v1/chat/completions", [state](http::Request request) -> awaitable<http::Response> {
    co_return co_await chat_completions_handler(state, std::move(request));
  });
  router.route("/v1/responses", [state](http::Request request) -> awaitable<http::Response> {
    // Has to come before the next line, which moves the request away.
    auto trace = start_trace(*state, request, metrics::Api::Responses);
    // Not awaited here but handed to run_traced together with the trace, so the work is awaited
    // under it.
    auto work = responses_handler(state, std::move(request));
    co_return co_await run_traced(std::move(trace), std::move(work));
  });
  router.route("/v1/models", [state](http::Request request) -> awaitable<http::Response> {
    co_return co_await models_list_handler(state, std::move(request));
  });
  // Takes no state, so the answer does not depend on configuration, counters or the local model.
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
  router.route("/v1/messages", [state](http::Request request) -> awaitable<http::Response> {
    auto trace = start_trace(*state, request, metrics::Api::Messages);
    auto work = messages_handler(state, std::move(request));
    co_return co_await run_traced(std::move(trace), std::move(work));
  });
  router.route("/v1/messages/count_tokens", [state](http::Request request) -> awaitable<http::Response> {
    // Traced for its id and log lines; it is no request of its own on /requests.
    auto trace = start_trace(*state, request, metrics::Api::Messages);
    auto work = count_tokens_handler(state, std::move(request));
    co_return co_await run_traced(std::move(trace), std::move(work), false);
  });
  // Catches what is left below this prefix; count_tokens lies under it too and has its own exact
  // route above.
  router.route_prefix("/v1/messages/", [](http::Request request) -> awaitable<http::Response> {
    co_return messages_not_found(request);
  });
  router.route("/requests", [state](http::Request request) -> awaitable<http::Response> {
    // The raw pointer is good for the call, as the captured state owns the object.
    co_return metrics::requests_handler(state->recent_requests.get(), request);
  });
  // Paths under /v1/messages/ answer in the Messages shape (above); the others here.
  router.not_found(not_found_handler(router.paths()));
  apply_surface_settings(router, state->config);
  // Consumes the router; nothing may be registered on it afterwards.
  return std::move(router).into_handler();
}

}  // namespace kestrane
