// Exact-path routing for every method, wrapped in an open CORS layer.
#pragma once

#include <string>
#include <vector>

#include "http/message.hpp"

namespace kestrane::http {

// Routes requests by exact path (no prefix or trailing-slash matching); every
// method reaches the route's handler. Unknown paths get 404 with an empty body.
// The CORS layer around it answers every OPTIONS request itself (200, empty
// body, allow-origin/methods/headers and vary) and adds allow-origin and vary
// to every other reply.
class Router {
 public:
  Router& route(std::string path, Handler handler);
  // Every path that starts with `prefix` and has no exact route of its own.
  Router& route_prefix(std::string prefix, Handler handler);
  // The routing table with its CORS layer, as one handler for the listener.
  Handler into_handler() &&;

 private:
  struct Route {
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
  std::vector<Route> prefixes_;
};

// The CORS preflight answer given to every OPTIONS request.
Response cors_preflight();
// Adds the headers the CORS layer puts on every non-preflight reply.
void add_cors_headers(Response& response);

}  // namespace kestrane::http
