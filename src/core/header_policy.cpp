// The header policy.
#include "core/header_policy.hpp"

#include <type_traits>
#include <utility>

#include "http/ascii.hpp"

namespace kestrane {

namespace {

using http::ascii_iequals;

// Decides which headers cross the proxy in each direction. On the way up, upstream_headers keeps
// what kept_for_upstream allows for the provider. On the way back, copy_reply_headers and both
// forms of reply_headers go through relay_reply_headers, which filters by relayed_reply_header and
// renames the remote request id. Both directions drop hop-by-hop names and names that start with a
// colon, ignore ASCII case, and keep the order of the headers that remain.
bool starts_with_ci(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && ascii_iequals(name.substr(0, prefix.size()), prefix);
}

bool is_hop_by_hop(std::string_view name) {
  // By length first: most names have none of these lengths.
  switch (name.size()) {
    // A name is compared only under its own length, so a new one must go under the exact count:
    // "te" under 2, "keep-alive" under 10.
    case 2: return ascii_iequals(name, "te");
    case 7: return ascii_iequals(name, "trailer") || ascii_iequals(name, "upgrade");
    case 10: return ascii_iequals(name, "connection") || ascii_iequals(name, "keep-alive");
    case 14: return ascii_iequals(name, "http2-settings") || ascii_iequals(name, "content-length");
    case 16: return ascii_iequals(name, "proxy-connection");
    case 17: return ascii_iequals(name, "transfer-encoding");
    case 18: return ascii_iequals(name, "proxy-authenticate");
    case 19: return ascii_iequals(name, "proxy-authorization");
    default: return false;
  }
}

bool kept_for_upstream(std::string_view name, Provider provider) {
  // The empty test must come first, since front() needs a character. A leading colon marks an
  // HTTP/2 pseudo-header, which is not an ordinary field.
  if (name.empty() || name.front() == ':') return false;
  if (is_hop_by_hop(name)) return false;
  switch (name.size()) {  // dropped: Host, the client's framing and encoding wishes, the browser's
    case 4:
      if (ascii_iequals(name, "host")) return false;
      break;
    case 6:
      if (ascii_iequals(name, "expect") || ascii_iequals(name, "cookie") || ascii_iequals(name, "origin")) return false;
      break;
    case 7:
      if (ascii_iequals(name, "referer")) return false;
      break;
    case 12:
      if (ascii_iequals(name, "content-type")) return false;
      break;
    case 15:
      if (ascii_iequals(name, "accept-encoding")) return false;
      break;
    default:
      break;
  }
  if (starts_with_ci(name, "x-kestrane-") || starts_with_ci(name, "sec-fetch-")) return false;
  // Each side loses the headers meant for the other provider. "authorization" is not dropped for
  // either, so the client's value stays in the result.
  if (provider == Provider::OpenAI) {
    return !ascii_iequals(name, "x-api-key") && !starts_with_ci(name, "anthropic-");
  }
  return !starts_with_ci(name, "openai-");
}

}  // namespace

http::Headers upstream_headers(const http::Headers& client, Provider provider) {
  http::Headers out;
  out.reserve(client.size());
  for (const http::Header& h : client) {
    if (kept_for_upstream(h.name, provider)) out.push_back(h);
  }
  return out;
}

bool relayed_reply_header(std::string_view name) {
  // Alt-Svc names other ways to reach the remote host, not this proxy.
  return !name.empty() && name.front() != ':' && !is_hop_by_hop(name) &&
         !ascii_iequals(name, "alt-svc");
}

namespace {

// Relays `from` into `to`, copying each header, or moving it out of an rvalue.
template <class From>
void relay_reply_headers(From&& from, http::Headers& to) {
  // From is an lvalue reference when the caller passes a named list and a plain type when it
  // passes an rvalue, so strings are moved only out of a list the caller has given up.
  constexpr bool kMove = !std::is_lvalue_reference_v<From>;
  for (auto& h : from) {
    if (!relayed_reply_header(h.name)) continue;
    http::Header out;
    if (ascii_iequals(h.name, "x-request-id")) {
      out.name = "x-kestrane-request-id";
    } else if constexpr (kMove) {
      out.name = std::move(h.name);
    } else {
      out.name = h.name;
    }
    if constexpr (kMove) {
      out.value = std::move(h.value);
    } else {
      out.value = h.value;
    }
    to.push_back(std::move(out));
  }
}

template <class From>
http::Headers relayed_reply_headers(From&& from, bool stream) {
  http::Headers out;
  // Room for the three headers that ensure may add below.
  out.reserve(from.size() + 3);
  relay_reply_headers(std::forward<From>(from), out);
  // Adds a default only where the name is absent: a streamed request answered with
  // "application/json" keeps that type and does not become "text/event-stream".
  auto ensure = [&out](std::string_view name, std::string_view value) {
    for (const http::Header& h : out) {
      if (ascii_iequals(h.name, name)) return;
    }
    out.push_back({std::string(name), std::string(value)});
  };
  ensure("content-type", stream ? "text/event-stream" : "application/json");
  if (stream) {
    ensure("cache-control", "no-cache");
    ensure("x-accel-buffering", "no");
  }
  return out;
}

}  // namespace

// Appends to what `to` already holds, without replacing headers of the same name.
void copy_reply_headers(const http::Headers& from, http::Headers& to) { relay_reply_headers(from, to); }

http::Headers reply_headers(const http::Headers& from, bool stream) { return relayed_reply_headers(from, stream); }

http::Headers reply_headers(http::Headers&& from, bool stream) {
  return relayed_reply_headers(std::move(from), stream);
}

void set_header(http::Headers& headers, std::string_view name, std::string value) {
  // Removes every header of that name, so exactly one is left, at the end. `name` must not point
  // into these headers, because it is read again after the erase.
  std::erase_if(headers, [name](const http::Header& h) { return ascii_iequals(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

}  // namespace kestrane
