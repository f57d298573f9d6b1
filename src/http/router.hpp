// Exact-path routing for every method, behind a Host check and a CORS layer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace kestrane::http {

// Which origins the CORS layer answers. With "*" among them every origin is
// answered with "*", whether or not the request names one; otherwise a
// request whose Origin is in the list gets that origin echoed back, and any
// other request no access-control headers at all (a preflight included, so
// the browser sends nothing). `allowed_headers` is the preflight's
// access-control-allow-headers value.
struct CorsPolicy {
  std::vector<std::string> allowed_origins{"*"};
  std::string allowed_headers = "*";
};

// The names a request's Host (or HTTP/2 :authority) may give when the
// listener is bound to a loopback address: loopback addresses, "localhost",
// and the extra names listed here (compared without case, port ignored). A
// request without a Host passes: browsers always send one.
struct HostCheck {
  std::vector<std::string> allowed_names;
  bool allows(const std::string* host) const;
};

// Routes requests by exact path (no prefix or trailing-slash matching); every
// method reaches the route's handler, and unknown paths reach the not-found
// handler (by default 404 with an empty body). Around the routes, in order:
// the Host check (when set), which answers refused requests itself; the CORS
// layer, which answers every OPTIONS request itself (200, empty body,
// allow-origin/methods/headers and vary) and adds allow-origin and vary to
// every other reply.
class Router {
 public:
  Router& route(std::string path, Handler handler);
  // Every path that starts with `prefix` and has no exact route of its own.
  Router& route_prefix(std::string prefix, Handler handler);
  // Replaces the handler for paths not in the table.
  Router& not_found(Handler handler);
  Router& cors(CorsPolicy policy);
  // `refusal` builds the reply to a request whose Host is refused, given that Host.
  Router& check_host(HostCheck check, std::function<Response(std::string_view host)> refusal);
  // The routed paths, in the order they were added.
  std::vector<std::string> paths() const;
  // The routing table with its layers, as one handler for the listener.
  Handler into_handler() &&;

 private:
  struct Route {
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
  std::vector<Route> prefixes_;
  Handler not_found_;
  CorsPolicy cors_;
  std::optional<HostCheck> host_check_;
  std::function<Response(std::string_view)> host_refusal_;
};

// The host part of a Host header value: "[::1]:8080" gives "::1",
// "example.com:80" gives "example.com".
std::string_view host_of(std::string_view authority);

}  // namespace kestrane::http
