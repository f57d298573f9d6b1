// Writing to a plain TCP socket without a trip through the event loop when
// the socket's send buffer takes the whole message, as it does for nearly
// every reply head, small reply and outbound request.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <cstddef>
#include <tuple>

namespace kestrane::http {

// Sends what the socket takes at once and returns how much that was. A full
// send buffer is no error: the caller sends the rest when there is room.
template <class Buffers>
std::size_t write_now(boost::asio::ip::tcp::socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) return 0;
  }
  const std::size_t n = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    return 0;
  }
  return n;
}

// Writes all of `buffers`: at once what fits, the rest asynchronously. The
// result is that of asio::async_write (error, bytes written).
template <class Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(
    boost::asio::ip::tcp::socket& socket, const Buffers& buffers) {
  boost::system::error_code ec;
  const std::size_t total = boost::asio::buffer_size(buffers);
  const std::size_t sent = write_now(socket, buffers, ec);
  if (ec || sent == total) co_return std::tuple{ec, sent};
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  auto [wec, n] = co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::tuple{wec, sent + n};
}

}  // namespace kestrane::http
