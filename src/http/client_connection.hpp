// Outbound connections (plain TCP or TLS over TCP) and their keep-alive pool.
// Internal to the client's sources: it brings in Asio's TLS layer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "http/moving_deadline.hpp"
#include "http/write_now.hpp"

namespace kestrane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using IoResult = std::tuple<boost::system::error_code, std::size_t>;
inline constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

// Bytes a connection reads at once: little at first (a stream of small
// events holds little), more while reads keep filling the buffer.
inline constexpr std::size_t kReadChunk = 4 * 1024;
inline constexpr std::size_t kMaxReadChunk = 64 * 1024;

class Exchange;

struct Connection {
  explicit Connection(const asio::any_io_executor& executor)
      : socket(executor), idle(executor), request_deadline(executor) {}

  tcp::socket socket;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::string key;  // the pool it belongs to
  // Received bytes not consumed yet: data()[begin, end).
  std::vector<char> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t served = 0;  // replies completed on it
  std::chrono::steady_clock::time_point pooled_at;  // when it last came back to the pool
  // Closes the connection once it has been idle in the pool for the pool's
  // time; unset while in use. Guarded by the pool's mutex.
  MovingDeadline idle;
  // The time limit of the request a pooled connection carries; unset between
  // requests. Guarded by `request_mutex`, as its timer may strike on another
  // thread.
  std::mutex request_mutex;
  MovingDeadline request_deadline;
  std::weak_ptr<Exchange> request_owner;

  std::string_view unread() const { return {buffer.data() + begin, end - begin}; }
  void consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }

  // Reads whatever arrives next into the buffer (growing it when full).
  asio::awaitable<IoResult> read_more() {
    if (buffer.empty()) buffer.resize(kReadChunk);
    if (begin > 0 && end == buffer.size()) {
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(begin), buffer.begin() + static_cast<std::ptrdiff_t>(end),
                buffer.begin());
      end -= begin;
      begin = 0;
    }
    if (end == buffer.size()) buffer.resize(buffer.size() * 2);
    auto space = asio::buffer(buffer.data() + end, buffer.size() - end);
    IoResult r = tls ? co_await tls->async_read_some(space, kTupleAwaitable)
                     : co_await socket.async_read_some(space, kTupleAwaitable);
    end += std::get<1>(r);
    if (end == buffer.size() && buffer.size() < kMaxReadChunk) buffer.resize(buffer.size() * 2);
    co_return r;
  }

  template <class Buffers>
  asio::awaitable<IoResult> write(const Buffers& buffers) {
    if (tls) co_return co_await asio::async_write(*tls, buffers, kTupleAwaitable);
    co_return co_await write_all(socket, buffers);
  }

  // An idle connection keeps a small read buffer at most.
  void release_buffer() {
    if (begin != end || buffer.size() <= 4 * kReadChunk) return;
    std::vector<char>().swap(buffer);
    begin = end = 0;
  }

  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

// Idle keep-alive connections by target, each closed after `idle_close`
// without use. Safe to use from any thread of the executor's context.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(asio::any_io_executor executor, std::chrono::milliseconds idle_close)
      : executor_(std::move(executor)), idle_close_(idle_close) {}
  ~ConnectionPool();

  const asio::any_io_executor& executor() const { return executor_; }

  // The most recently used live idle connection for this key, if any.
  std::shared_ptr<Connection> take(const std::string& key);
  // Keeps a connection whose last reply ended cleanly.
  void put(std::shared_ptr<Connection> connection);
  // TLS sessions kept for resumption, by key.
  void keep_session(const std::string& key, SSL_SESSION* session);  // takes ownership
  SSL_SESSION* session(const std::string& key);  // a new reference, or nullptr

 private:
  // Starts the wait of a connection's idle timer.
  void wait_idle(const std::shared_ptr<Connection>& connection, asio::steady_timer& timer);
  void on_idle_timer(const std::shared_ptr<Connection>& connection);

  asio::any_io_executor executor_;
  std::chrono::milliseconds idle_close_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  std::unordered_map<std::string, SSL_SESSION*> sessions_;
};

}  // namespace kestrane::http
