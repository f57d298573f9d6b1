// What the proxy answers outside its routes: unknown paths, and requests
// addressed to a host that is not this machine.
#include "server/surface.hpp"

#include <fmt/format.h>

#include <memory>

#include "error/error.hpp"
#include "server/server.hpp"

namespace kestrane {

// Builds the JSON refusals and ties the router to the configuration. not_found_handler wraps
// not_found_reply for use as a route handler, while apply_surface_settings gives
// host_refused_reply to the router along with the host check.
http::Response not_found_reply(std::string_view path, const std::vector<std::string>& served) {
  std::string list;
  for (const auto& p : served) {
    if (!list.empty()) list += ", ";
    list += p;
  }
  Error error = Error::not_found(fmt::format("no route for {}; the paths served are {}", path, list));
  return http::Response::json(error.http_status(), error.reply_body());
}

http::Handler not_found_handler(std::vector<std::string> served) {
  // Copies of the handler share one constant list. The captured pointer lives in the lambda, not
  // in the coroutine, so the handler must outlive a reply in progress.
  auto paths = std::make_shared<const std::vector<std::string>>(std::move(served));
  return [paths](http::Request request) -> boost::asio::awaitable<http::Response> {
    co_return not_found_reply(request.path, *paths);
  };
}

http::Response host_refused_reply(std::string_view host) {
  Error error = Error::forbidden(fmt::format(
      "the Host {} is not this machine; kestrane listens on a loopback address and answers only requests "
      "addressed to a loopback address, localhost or a name in server.allowed-hosts",
      host));
  return http::Response::json(error.http_status(), error.reply_body());
}

// An address that does not parse counts as not loopback.
bool listens_on_loopback(const Config& config) {
  auto addr = parse_bind_address(config.server.bind);
  return addr.ok() && addr->address().is_loopback();
}

namespace {

// The request headers a page may send: those the fronts read or pass on to
// the remote APIs.
constexpr const char* kCorsAllowedHeaders =
    "content-type, authorization, x-api-key, anthropic-version, anthropic-beta, "
    "openai-organization, openai-project, x-request-id, x-kestrane-bypass";

}  // namespace

void apply_surface_settings(http::Router& router, const Config& config) {
  router.cors(http::CorsPolicy{config.server.cors_allowed_origins, kCorsAllowedHeaders});
  if (listens_on_loopback(config)) {
    router.check_host(http::HostCheck{config.server.allowed_hosts}, host_refused_reply);
  }
}

}  // namespace kestrane
