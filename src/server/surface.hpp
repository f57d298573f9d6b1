// What the proxy answers outside its routes: unknown paths, and requests
// addressed to a host that is not this machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace kestrane {

// The 404 JSON error reply (code NOT_FOUND) naming the path and the served ones.
http::Response not_found_reply(std::string_view path, const std::vector<std::string>& served);
// The router's default not-found handler: not_found_reply over these paths.
http::Handler not_found_handler(std::vector<std::string> served);

// The 403 JSON error reply (code FORBIDDEN) to a request whose Host is refused.
http::Response host_refused_reply(std::string_view host);

// Whether server.bind is a loopback address: only then is the Host checked.
bool listens_on_loopback(const Config& config);

// The Host check and CORS layer as the configuration sets them.
void apply_surface_settings(http::Router& router, const Config& config);

}  // namespace kestrane
