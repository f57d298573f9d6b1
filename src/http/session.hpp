// Internals of the listening side shared by its parts: the preface sniffing
// and accept loop (listener.cpp), HTTP/1.1 sessions (h1_session.cpp) and
// HTTP/2 sessions (h2_session.cpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/ascii.hpp"
#include "http/listener.hpp"
#include "http/message.hpp"

namespace kestrane::http::detail {

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kReadChunk = 16 * 1024;
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// What every connection of one listener shares.
struct SessionContext {
  Handler handler;
  ListenerOptions options;
};
using ContextPtr = std::shared_ptr<const SessionContext>;

// Headers that belong to one hop and are set by the transport itself.
bool is_framing_header(std::string_view name);
// The origin form of a request target: an absolute-form target
// ("http://host:port/path?query") loses its scheme and authority; the path of
// an absolute-form target without one is "/".
std::string origin_form(std::string_view target);
// The path of an origin-form target (without the query string).
std::string path_of(std::string_view target);
// base64url without padding, as used by the HTTP2-Settings header.
std::optional<std::string> decode_base64url(std::string_view in);

// A request that switched a connection to HTTP/2 (it becomes stream 1).
struct H2Upgrade {
  std::string settings;  // decoded HTTP2-Settings payload
  Request request;
};

// Serves an HTTP/1.1 connection whose first bytes are in `buffer`. `cancel`
// is the signal bound to the connection's coroutine: it is emitted (terminal)
// when the client goes away while a request is being answered.
boost::asio::awaitable<void> serve_h1(boost::beast::tcp_stream stream, ContextPtr context,
                                      boost::beast::flat_buffer buffer,
                                      std::shared_ptr<boost::asio::cancellation_signal> cancel);

// Serves an HTTP/2 connection; `initial` holds bytes already read (the
// client preface and what followed it).
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, ContextPtr context,
                                      std::string initial, std::optional<H2Upgrade> upgrade);

}  // namespace kestrane::http::detail
