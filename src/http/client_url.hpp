// Outbound request targets: URL parsing and the proxy to use for a target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::http {

struct Target {
  bool tls = false;        // https
  std::string host;        // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string authority;   // host[:port] as written in Host and CONNECT
  std::string path;        // origin-form request target (path and query)
};

// An http:// or https:// URL; nullopt when it is not one.
std::optional<Target> parse_target(std::string_view url);

// localhost, a name under .localhost, or a loopback address (127.0.0.0/8, ::1,
// ::ffff:127.0.0.0/104).
bool is_loopback_host(std::string_view host);

// The proxy settings of the environment: https_proxy / HTTPS_PROXY for https
// targets, http_proxy / HTTP_PROXY for http targets, no_proxy / NO_PROXY for
// the hosts reached directly.
struct ProxySettings {
  std::optional<Target> http;
  std::optional<Target> https;
  std::vector<std::string> no_proxy;  // lower-cased host names, domains or "*"
  bool bad_http = false;   // set but not a usable proxy URL
  bool bad_https = false;

  static ProxySettings from_environment();
  // The proxy for this target, or nullptr for a direct connection; loopback
  // targets are always reached directly.
  const Target* for_target(const Target& target) const;
  bool bypassed(std::string_view host) const;
};

}  // namespace kestrane::http
