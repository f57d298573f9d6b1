// Exact-path routing with the CORS layer.
#include "http/router.hpp"

#include <memory>

namespace kestrane::http {

namespace {

constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

Router& Router::route(std::string path, Handler handler) {
  routes_.push_back({std::move(path), std::move(handler)});
  return *this;
}

Router& Router::route_prefix(std::string prefix, Handler handler) {
  prefixes_.push_back({std::move(prefix), std::move(handler)});
  return *this;
}

Response cors_preflight() {
  Response r;
  r.status = 200;
  r.headers = {
      {"access-control-allow-origin", "*"},
      {"access-control-allow-methods", "GET,POST,OPTIONS"},
      {"access-control-allow-headers", "*"},
      {"vary", kVary},
  };
  return r;
}

void add_cors_headers(Response& response) {
  response.headers.reserve(response.headers.size() + 2);
  response.headers.push_back({"access-control-allow-origin", "*"});
  response.headers.push_back({"vary", kVary});
}

namespace {

using Routes = std::vector<std::pair<std::string, Handler>>;
struct Table {
  Routes exact;
  Routes prefixes;
};

// A free coroutine (not a capturing lambda) so that the frame owns what it uses.
boost::asio::awaitable<Response> dispatch(std::shared_ptr<const Table> table, Request request) {
  if (request.method == "OPTIONS") co_return cors_preflight();
  const Handler* handler = nullptr;
  for (const auto& [path, h] : table->exact) {
    if (path == request.path) {
      handler = &h;
      break;
    }
  }
  for (const auto& [prefix, h] : table->prefixes) {
    if (handler != nullptr) break;
    if (request.path.starts_with(prefix)) handler = &h;
  }
  Response response;
  if (handler) {
    // The call's Request temporary must not live across the suspension (g++ 12
    // destroys such temporaries twice), so the awaitable is made first.
    auto pending = (*handler)(std::move(request));
    response = co_await std::move(pending);
  } else {
    response.status = 404;
  }
  add_cors_headers(response);
  co_return response;
}

}  // namespace

Handler Router::into_handler() && {
  auto table = std::make_shared<Table>();
  for (auto& r : routes_) table->exact.emplace_back(std::move(r.path), std::move(r.handler));
  for (auto& r : prefixes_) table->prefixes.emplace_back(std::move(r.path), std::move(r.handler));
  routes_.clear();
  prefixes_.clear();
  return [table = std::shared_ptr<const Table>(std::move(table))](Request request) {
    return dispatch(table, std::move(request));
  };
}

}  // namespace kestrane::http
