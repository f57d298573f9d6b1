// TLS fixtures for tests; see the header.
#include "support/tls_upstream.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

namespace kestrane::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
// Makes an awaited operation hand back its error code in a tuple instead of throwing, so a peer
// that leaves ends a loop through a plain check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs the openssl steps in order: a self-signed CA, a server key and request, an extension file,
// the signature by that CA, then the chain. When the folder cannot be made it returns early with
// empty paths and ok false.
TestCertificates TestCertificates::make() {
  TestCertificates c;
  char pattern[] = "/tmp/kestrane-tls-XXXXXX";
  if (!::mkdtemp(pattern)) return c;
  // mkdtemp has replaced the X characters in place, so pattern now holds the real folder name.
  c.dir = pattern;
  c.ca_file = c.dir + "/ca.pem";
  c.cert_file = c.dir + "/chain.pem";
  c.key_file = c.dir + "/server.key";
  const std::string d = c.dir;
  const std::string script =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=kestrane-test-ca >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:upstream.test\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1 && cat server.pem ca.pem > chain.pem";
  // The steps are joined by &&, so a zero status means that each of them succeeded, up to the
  // writing of chain.pem.
  c.ok = std::system(script.c_str()) == 0;
  return c;
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  // An empty dir means that no folder was made. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

namespace {

// Reads a request head and its content-length body; false when the peer left.
template <class Stream>
awaitable<bool> read_request(Stream& s, asio::streambuf& buf, std::string& line) {
  // The read may go past the blank line. n counts the head alone, so buf can already hold body
  // bytes after it.
  auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", kTuple);
  if (ec) co_return false;
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
  buf.consume(n);
  line = head.substr(0, head.find("\r\n"));
  std::string lower = head;
  // Header names are case-insensitive, so the search runs on a lowered copy; line keeps the
  // request line as sent.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text: two for CR LF and 15 for the name with its colon.
    at += 17;
    while (at < lower.size() && lower[at] == ' ') ++at;
    // from_chars stops at the first character that is not a digit, here the CR. With no digits,
    // length stays 0 and no body is awaited.
    std::from_chars(lower.data() + at, lower.data() + lower.size(), length);
  }
  // Bytes that came with the head count too: with a length of 10 and 4 already buffered, 6 more
  // are needed.
  while (buf.size() < length) {
    auto [rec, rn] = co_await asio::async_read(s, buf, asio::transfer_at_least(1), kTuple);
    if (rec) co_return false;
  }
  // Takes away this body alone; bytes of a following request stay in buf for the next call.
  buf.consume(length);
  co_return true;
}

// A loopback acceptor on its own io_context thread, and the sockets it serves
// (closed on stop so that every connection coroutine ends).
struct LoopbackLoop {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Points at sockets held in coroutine frames and is touched on the loop thread alone. List
  // iterators survive other insertions and removals, so a connection can erase its own entry.
  std::list<tcp::socket*> sockets;
  bool running = false;

  // Port 0 lets the kernel pick a free one. Binding and listening finish before this returns, so
  // port() works and clients can connect at once.
  void start(awaitable<void> accept_loop) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    // Spawned before the thread starts, because io.run() returns at once when it has no work.
    asio::co_spawn(io, std::move(accept_loop), asio::detached);
    running = true;
    thread = std::thread([this] { io.run(); });
  }

  // A second call does nothing, so the destructors may call it after an explicit stop. The closing
  // is posted so that sockets are touched on their own thread.
  void stop() {
    if (!running) return;
    running = false;
    asio::post(io, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      for (auto* s : sockets) s->close(ignored);
    });
    // Closing makes pending operations fail; the pause gives their coroutines time to finish
    // before io.stop() ends the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    thread.join();
  }

  // Needs an open acceptor, so call it between start() and stop(); local_endpoint() throws
  // otherwise.
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

}  // namespace

// Accepts connections on the loop thread, completes the TLS handshake and answers each request
// with the same body until the peer leaves.
struct TlsUpstream::Impl : LoopbackLoop {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::string body;
  // Atomic because the loop thread counts while the test's thread reads.
  std::atomic<std::size_t> requests{0}, handshakes{0}, resumed{0};

  awaitable<void> serve(tcp::socket socket) {
    // Registered before the handshake, so that stop() can also end a connection that hangs in it.
    auto registration = sockets.insert(sockets.end(), &socket);
    asio::ssl::stream<tcp::socket&> stream(socket, tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (!hec) {
      ++handshakes;
      if (SSL_session_reused(stream.native_handle())) ++resumed;
      asio::streambuf buf;
      std::string line;
      // buf lives outside the loop because it may hold the start of the next request on this
      // connection.
      while (co_await read_request(stream, buf, line)) {
        ++requests;
        const std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(reply), kTuple);
        if (wec) break;
      }
    }
    // Must come before the socket is destroyed, or stop() would follow a dangling pointer.
    sockets.erase(registration);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // stop() closes the acceptor, which fails the pending accept and ends the loop here.
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

// Loads the chain and its key before start(); a file that cannot be loaded throws from the
// constructor.
TlsUpstream::TlsUpstream(const std::string& cert_file, const std::string& key_file, std::string body)
    : impl_(std::make_unique<Impl>()) {
  impl_->body = std::move(body);
  impl_->tls.use_certificate_chain_file(cert_file);
  impl_->tls.use_private_key_file(key_file, asio::ssl::context::pem);
}

// The thread has to be joined first, since destroying a joinable std::thread terminates the
// process.
TlsUpstream::~TlsUpstream() { stop(); }

void TlsUpstream::start() { impl_->start(impl_->accept_loop()); }
void TlsUpstream::stop() { impl_->stop(); }
std::uint16_t TlsUpstream::port() const { return impl_->port(); }
std::string TlsUpstream::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}
std::string TlsUpstream::named_url(const std::string& path) const {
  return "https://upstream.test:" + std::to_string(port()) + path;
}
std::size_t TlsUpstream::requests() const { return impl_->requests; }
std::size_t TlsUpstream::handshakes() const { return impl_->handshakes; }
std::size_t TlsUpstream::resumed() const { return impl_->resumed; }

// Records the request line of a connection, then either relays bytes both ways for CONNECT or
// answers 403.
struct ConnectProxy::Impl : LoopbackLoop {
  // Guards lines: the loop thread appends while requests() copies on the caller's thread.
  mutable std::mutex mutex;
  std::vector<std::string> lines;

  static awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char data[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(data), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(data, n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Passes the end of one direction on as a half-close, so the opposite direction can still
    // deliver what is left.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> serve(tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    auto registration = sockets.insert(sockets.end(), &client);
    asio::streambuf buf;
    std::string line;
    if (co_await read_request(client, buf, line)) {
      {
        std::lock_guard lock(mutex);
        lines.push_back(line);
      }
      tcp::socket upstream(io);
      bool tunnel = false;
      if (line.starts_with("CONNECT ")) {
        // Takes what lies between the method and the next space: "CONNECT upstream.test:443
        // HTTP/1.1" gives the 17 characters "upstream.test:443".
        std::string authority = line.substr(8, line.find(' ', 8) - 8);
        auto colon = authority.rfind(':');
        boost::system::error_code ec;
        // Host names stand for this machine: every tunnel stays on loopback.
        auto address = asio::ip::make_address(authority.substr(0, colon), ec);
        // A name such as upstream.test does not parse as an address. This second call also resets
        // ec, so the connection below is tried.
        if (ec) address = asio::ip::make_address("127.0.0.1", ec);
        if (!ec) {
          auto [cec] = co_await upstream.async_connect(
              tcp::endpoint(address, static_cast<unsigned short>(std::stoi(authority.substr(colon + 1)))), kTuple);
          tunnel = !cec;
        }
      }
      const std::string answer = tunnel ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                        : "HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(client, asio::buffer(answer), kTuple);
      if (tunnel && !wec) {
        // Both ends are registered while the tunnel runs, so stop() closes both and neither pump
        // stays blocked.
        auto registration2 = sockets.insert(sockets.end(), &upstream);
        // Waits for both directions. A pump returns normally even on an error, so the end of one
        // does not cancel the other.
        co_await (pump(client, upstream) && pump(upstream, client));
        sockets.erase(registration2);
      }
    }
    sockets.erase(registration);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}
ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::start() { impl_->start(impl_->accept_loop()); }
void ConnectProxy::stop() { impl_->stop(); }
std::uint16_t ConnectProxy::port() const { return impl_->port(); }
std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

}  // namespace kestrane::testing
