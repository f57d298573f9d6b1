// Parsing of outbound URLs and of the proxy environment.
#include "http/client_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <arpa/inet.h>

#include "http/ascii.hpp"

namespace kestrane::http {

namespace {

// The result views the same bytes as the argument, so the caller must keep that storage alive. The
// casts matter because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The lower-case name wins. A variable set to an empty string counts as unset, so an empty
// lower-case one falls through to the upper-case one.
const char* env(const char* lower_name, const char* upper_name) {
  const char* v = std::getenv(lower_name);
  if (v && *v) return v;
  v = std::getenv(upper_name);
  return v && *v ? v : nullptr;
}

}  // namespace

std::optional<Target> parse_target(std::string_view url) {
  Target t;
  const std::string scheme = ascii_lowercase(url.substr(0, url.find("://")));
  if (scheme == "https") {
    t.tls = true;
    t.port = 443;
  } else if (scheme == "http") {
    t.port = 80;
  } else {
    return std::nullopt;
  }
  url.remove_prefix(scheme.size() + 3);
  const auto path_at = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path_at);
  std::string_view rest = path_at == std::string_view::npos ? std::string_view() : url.substr(path_at);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Credentials are dropped, and the last '@' is the one that counts: "user:p@ss@host:81" leaves
  // "host:81".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // Brackets keep the colons of an IPv6 literal apart from the port's: "[::1]:8443" gives host
  // "::1" and port "8443", while the authority keeps its brackets.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // An empty port, as in "host:", keeps the scheme's default. Otherwise the digits must fill the
  // whole text: "80x" stops early, and 0, 65536 or an overflowing number is refused.
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    t.port = static_cast<std::uint16_t>(value);
  }
  // Whitespace includes CR and LF, so neither the host nor the authority stored below can carry a
  // line break.
  for (char c : host)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/') return std::nullopt;
  t.host = std::string(host);
  t.authority = std::string(authority);
  // The path must start with a slash: "?q=1" becomes "/?q=1", and an empty rest becomes "/".
  if (rest.empty() || rest.front() == '?') t.path.push_back('/');
  t.path.append(rest);
  return t;
}

ProxySettings ProxySettings::from_environment() {
  ProxySettings s;
  auto read = [](const char* value, std::optional<Target>& into, bool& bad) {
    if (!value) return;
    std::string text(trim(value));
    if (text.find("://") == std::string::npos) text = "http://" + text;
    into = parse_target(text);
    // Only plain http proxies are spoken to.
    if (!into || into->tls) {
      into.reset();
      bad = true;
    }
  };
  read(env("http_proxy", "HTTP_PROXY"), s.http, s.bad_http);
  read(env("https_proxy", "HTTPS_PROXY"), s.https, s.bad_https);
  if (const char* no = env("no_proxy", "NO_PROXY")) {
    std::string_view list(no);
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (item.empty()) continue;
      std::string entry = ascii_lowercase(item);
      // Target::host has no brackets, so "[::1]" is stored as "::1". The port cut below needs
      // exactly one colon, which leaves such literals whole.
      if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
      // A port in the entry applies to every port.
      if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon)
        entry.resize(colon);
      // "*.example.com" is kept as ".example.com", whose leading dot bypassed() skips; both forms
      // therefore also match example.com itself.
      if (entry.starts_with("*.")) entry.erase(0, 1);
      s.no_proxy.push_back(std::move(entry));
    }
  }
  return s;
}

bool ProxySettings::bypassed(std::string_view host) const {
  const std::string h = ascii_lowercase(host);
  for (const auto& entry : no_proxy) {
    if (entry == "*") return true;
    std::string_view e = entry;
    if (e.front() == '.') e.remove_prefix(1);
    if (h == e) return true;
    // The suffix must begin at a label boundary. For entry "example.com", "api.example.com" has a
    // dot at index 15 - 11 - 1 = 3 and matches; "badexample.com" has 'd' at index 2 and does not.
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

bool is_loopback_host(std::string_view host) {
  // Judged from the text alone, with no name lookup. The copy also supplies the terminating null
  // that inet_pton needs and a string_view lacks.
  std::string h = ascii_lowercase(host);
  if (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." is the same name
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto* b = v6.s6_addr;
    if (std::equal(b, b + 16, kLoopback)) return true;
    return std::equal(b, b + 12, kMapped) && b[12] == 127;  // ::ffff:127.x.y.z
  }
  return false;
}

// The target's scheme picks the proxy. The pointer refers into this object, so it must not outlive
// it. A rejected setting also yields nullptr here; only bad_http and bad_https tell it from an
// unset one.
const Target* ProxySettings::for_target(const Target& target) const {
  const auto& proxy = target.tls ? https : http;
  // What is on this machine stays on it, whatever no_proxy lists.
  if (!proxy || is_loopback_host(target.host) || bypassed(target.host)) return nullptr;
  return &*proxy;
}

}  // namespace kestrane::http
