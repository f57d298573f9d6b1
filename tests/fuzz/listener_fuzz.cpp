// Sends each input as the bytes of one client connection to the real listener
// (HTTP/1.1 parser, HTTP/2 preface sniffing, nghttp2 session, h2c upgrade) and
// reads until the server closes the connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "http/listener.hpp"
#include "http/router.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrane;

// A streamed body of two small chunks.
class TwoChunks final : public http::BodyStream {
 public:
  asio::awaitable<http::StreamItem> next() override {
    if (sent_ == 2) co_return std::optional<std::string>();
    ++sent_;
    co_return std::optional<std::string>("data: x\n\n");
  }

 private:
  int sent_ = 0;
};

asio::awaitable<void> serve(http::Listener* listener, http::Handler handler) {
  auto serving = listener->serve(std::move(handler));
  (void)co_await std::move(serving);
}

// One listener on 127.0.0.1 for the whole run, served by a background thread.
struct Server {
  Server() {
    http::Router router;
    router.route("/", [](http::Request r) -> asio::awaitable<http::Response> {
      co_return http::Response::text(r.body_too_large ? 413 : 200, std::to_string(r.body.size()));
    });
    router.route("/stream", [](http::Request) -> asio::awaitable<http::Response> {
      http::Response response;
      response.stream = std::make_unique<TwoChunks>();
      co_return response;
    });
    auto bound = http::Listener::bind(io.get_executor(),
                                      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!bound.ok()) std::abort();
    listener = std::move(*bound);
    port = listener->local_endpoint().port();
    asio::co_spawn(io, serve(listener.get(), std::move(router).into_handler()), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::unique_ptr<http::Listener> listener;
  std::uint16_t port = 0;
  std::thread thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* server = new Server();  // lives for the whole process
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port), ec);
  if (ec) return 0;
  // Bounded reads: the server must close or answer within the limit.
  timeval limit{2, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(socket, asio::buffer(data, size), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  char buffer[4096];
  for (int i = 0; i < 10'000; ++i) {
    const auto n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
  }
  return 0;
}
