// Exact-path routing with the Host check and the CORS layer.
#include "http/router.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <memory>

#include "http/ascii.hpp"

namespace kestrane::http {

namespace {

// Collects routes and policies in a Router, then freezes them into one constant table behind a
// single handler. For each request, dispatch runs the Host check, answers OPTIONS, and otherwise
// looks for an exact route, then a prefix, then the not-found handler, adding the CORS headers to
// the reply afterwards. A refused Host is answered before the CORS layer and gets none of its
// headers. Requests share the table through a pointer to const, so dispatch needs no lock;
// configuration has to be finished before into_handler, which moves it out.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

bool is_loopback_name(std::string_view host) {
  // A trailing dot marks a fully qualified name, so "localhost." counts as "localhost".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host == "127.0.0.1" || ascii_iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  // A name that is not an address literal is refused without being resolved.
  if (ec) return false;
  // The IPv6 loopback test matches ::1 alone, so a mapped IPv4 address has to be unwrapped first.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    // ::ffff:127.0.0.1
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

// Returns a view into the argument, which must outlive it. For "[fe80::1]:443" the bracket closes
// at index 8, so seven characters from index 1 remain: "fe80::1". An unclosed bracket leaves the
// value whole.
std::string_view host_of(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close != std::string_view::npos) return authority.substr(1, close - 1);
    return authority;
  }
  const auto colon = authority.find(':');
  // More than one colon is an IPv6 address without brackets.
  if (colon == std::string_view::npos || authority.find(':', colon + 1) != std::string_view::npos) return authority;
  return authority.substr(0, colon);
}

bool HostCheck::allows(const std::string* host) const {
  if (host == nullptr) return true;
  const std::string_view name = host_of(*host);
  if (is_loopback_name(name)) return true;
  // Entries are compared as they stand, so they must be bare names without a port.
  return std::any_of(allowed_names.begin(), allowed_names.end(),
                     [&](const std::string& allowed) { return ascii_iequals(allowed, name); });
}

Router& Router::route(std::string path, Handler handler) {
  // Duplicates are kept; dispatch takes the first match, so the earlier handler wins.
  routes_.push_back({std::move(path), std::move(handler)});
  return *this;
}

Router& Router::route_prefix(std::string prefix, Handler handler) {
  // Prefixes are tried in the order added, so "/a/b" must come before "/a" to be reached. The
  // match is plain text: "/api" also takes "/apiary".
  prefixes_.push_back({std::move(prefix), std::move(handler)});
  return *this;
}

Router& Router::not_found(Handler handler) {
  not_found_ = std::move(handler);
  return *this;
}

Router& Router::cors(CorsPolicy policy) {
  cors_ = std::move(policy);
  return *this;
}

Router& Router::check_host(HostCheck check, std::function<Response(std::string_view)> refusal) {
  host_check_ = std::move(check);
  // Must be callable, since dispatch invokes it without a check.
  host_refusal_ = std::move(refusal);
  return *this;
}

std::vector<std::string> Router::paths() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r.path);
  return out;
}

namespace {

// The frozen form of a Router. The handler and each running dispatch share ownership, so a request
// in flight can outlast the handler.
struct Table {
  std::vector<std::pair<std::string, Handler>> routes;
  std::vector<std::pair<std::string, Handler>> prefixes;
  Handler not_found;
  bool any_origin = true;
  std::vector<std::string> origins;
  std::string allowed_headers;
  std::optional<HostCheck> host_check;
  std::function<Response(std::string_view)> host_refusal;

  // The allow-origin value for this request, or nullptr when it gets none.
  const std::string* allowed_origin(const Request& request) const {
    // Static, so that the returned pointer stays valid; the other result points into the request's
    // own headers.
    static const std::string kAny = "*";
    if (any_origin) return &kAny;
    const std::string* origin = request.header("origin");
    if (origin == nullptr) return nullptr;
    for (const auto& o : origins) {
      if (o == *origin) return origin;
    }
    return nullptr;
  }
};

Response preflight(const std::string* origin, const std::string& allowed_headers) {
  Response r;
  r.status = 200;
  if (origin != nullptr) {
    r.headers = {
        {"access-control-allow-origin", *origin},
        {"access-control-allow-methods", "GET,POST,OPTIONS"},
        {"access-control-allow-headers", allowed_headers},
    };
  }
  // Sent without an allowed origin too, because that reply also depends on the request's Origin.
  r.headers.push_back({"vary", kVary});
  return r;
}

// A free coroutine (not a capturing lambda) so that the frame owns what it uses.
boost::asio::awaitable<Response> dispatch(std::shared_ptr<const Table> table, Request request) {
  if (table->host_check && !table->host_check->allows(request.header("host"))) {
    co_return table->host_refusal(*request.header("host"));
  }
  // Copied: the request moves into the handler.
  const std::string* allowed = table->allowed_origin(request);
  std::optional<std::string> origin;
  if (allowed != nullptr) origin = *allowed;
  // The request has not been moved yet, so allowed may still point into it.
  if (request.method == "OPTIONS") co_return preflight(allowed, table->allowed_headers);
  const Handler* handler = &table->not_found;
  bool found = false;
  for (const auto& [path, h] : table->routes) {
    if (path == request.path) {
      handler = &h;
      found = true;
      break;
    }
  }
  for (const auto& [prefix, h] : table->prefixes) {
    // Skips the prefixes after an exact match and also stops after the first prefix that fits.
    if (found) break;
    if (request.path.starts_with(prefix)) {
      handler = &h;
      found = true;
    }
  }
  Response response;
  // An empty handler, as when not_found was never called, gives a bare 404.
  if (*handler) {
    // The call's Request temporary must not live across the suspension (g++ 12
    // destroys such temporaries twice), so the awaitable is made first.
    auto pending = (*handler)(std::move(request));
    response = co_await std::move(pending);
  } else {
    response.status = 404;
  }
  response.headers.reserve(response.headers.size() + 2);
  // Appended without looking for existing ones, so a handler that sets these headers itself would
  // send them twice.
  if (origin) response.headers.push_back({"access-control-allow-origin", std::move(*origin)});
  response.headers.push_back({"vary", kVary});
  co_return response;
}

}  // namespace

Handler Router::into_handler() && {
  auto table = std::make_shared<Table>();
  for (auto& r : routes_) table->routes.emplace_back(std::move(r.path), std::move(r.handler));
  for (auto& r : prefixes_) table->prefixes.emplace_back(std::move(r.path), std::move(r.handler));
  // paths() is empty from here on, so callers that need the list must ask before converting.
  routes_.clear();
  prefixes_.clear();
  table->not_found = std::move(not_found_);
  // Must run before the next statement moves the list away.
  table->any_origin = std::find(cors_.allowed_origins.begin(), cors_.allowed_origins.end(), "*") !=
                      cors_.allowed_origins.end();
  table->origins = std::move(cors_.allowed_origins);
  table->allowed_headers = std::move(cors_.allowed_headers);
  table->host_check = std::move(host_check_);
  table->host_refusal = std::move(host_refusal_);
  return [table = std::shared_ptr<const Table>(std::move(table))](Request request) {
    return dispatch(table, std::move(request));
  };
}

}  // namespace kestrane::http
