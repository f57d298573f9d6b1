// The listening side: the accept loop, protocol sniffing and the text helpers
// the HTTP/1.1 and HTTP/2 sessions share.
#include "http/listener.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <vector>

#include "error/io_error.hpp"
#include "http/session.hpp"
#include "log/log.hpp"

namespace kestrane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::ip::tcp;

namespace detail {

// Opens a listening TCP socket and turns each accepted connection into an HTTP/1.1 or HTTP/2
// session. The accept loop runs on the acceptor's strand, deals sockets to the event loops, enters
// each connection in a registry and spawns serve_connection for it. That coroutine compares the
// first bytes with the HTTP/2 preface, then hands over the socket together with the bytes already
// read. The registry is reached from several threads and guarded by a mutex, whereas a
// connection's own drain state is changed by handlers posted to its executor. The text helpers at
// the top hold no state.
bool is_framing_header(std::string_view name) {
  // By length first: most names have none of these lengths.
  switch (name.size()) {
    case 7: return ascii_iequals(name, "upgrade");
    case 10: return ascii_iequals(name, "connection") || ascii_iequals(name, "keep-alive");
    case 14: return ascii_iequals(name, "content-length");
    case 16: return ascii_iequals(name, "proxy-connection");
    case 17: return ascii_iequals(name, "transfer-encoding");
    default: return false;
  }
}

std::string origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::string(target);
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) return std::string(target);
  std::string_view rest = target.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos) return "/";
  rest.remove_prefix(path_start);
  if (rest.front() == '?') return "/" + std::string(rest);
  return std::string(rest);
}

// Without a '?', find gives npos and substr keeps the whole target.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// Collects six bits per character and emits a byte whenever eight are waiting. "TWE" gives 19, 22,
// 4: after two characters 12 bits hold 'M' with 4 left over, after the third 10 bits hold 'a', and
// the last 2 bits are dropped. Both base64 alphabets are accepted, and the first '=' ends the
// input.
std::optional<std::string> decode_base64url(std::string_view in) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // Bits already emitted stay in the buffer and finally shift off the top, which is well defined
    // for an unsigned value; the mask below hides them until then.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

ConnectionPtr ConnectionRegistry::add(asio::any_io_executor executor) {
  auto connection = std::make_shared<Connection>(std::move(executor));
  std::lock_guard lock(mutex_);
  connections_.insert(connection);
  // Checked under the same lock as the insert, so a concurrent drain() either finds the connection
  // in the set or has set the flag seen here.
  if (draining_) tell(connection);
  return connection;
}

void ConnectionRegistry::remove(const ConnectionPtr& connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

void ConnectionRegistry::drain() {
  std::lock_guard lock(mutex_);
  if (draining_) return;
  draining_ = true;
  for (const auto& connection : connections_) tell(connection);
}

void ConnectionRegistry::tell(const ConnectionPtr& connection) {
  // Posting never runs the handler inline, so callers may hold mutex_ here although on_drain is
  // arbitrary code. The captured pointer keeps the connection alive even if it has been removed by
  // then.
  asio::post(connection->executor, [connection] {
    if (connection->draining) return;
    connection->draining = true;
    // Between stages there is no callback; the flag set above is then what stops the connection at
    // its next check.
    if (connection->on_drain) connection->on_drain();
  });
}

OpenWork ConnectionRegistry::open() const {
  std::lock_guard lock(mutex_);
  // The request count is an atomic outside the mutex, so the two figures need not belong to the
  // same instant.
  return {connections_.size(), requests_.load(std::memory_order_relaxed)};
}

}  // namespace detail

namespace {

using detail::ConnectionPtr;
using detail::ContextPtr;
using detail::use_tuple;

// Keeps a connection on its listener's list while the connection is served.
// It shares the list: the session that takes the context over may end, and
// free the context, before this frame is destroyed.
struct Registered {
  std::shared_ptr<detail::ConnectionRegistry> registry;
  ConnectionPtr connection;
  ~Registered() {
    // A posted tell() may still run after the frame is gone; with the callback cleared it cannot
    // reach the destroyed stream.
    connection->on_drain = nullptr;
    registry->remove(connection);
  }
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the bytes either diverge from the HTTP/2 preface or complete it.
// The header time limit of the first request runs from here.
awaitable<void> serve_connection(tcp::socket socket, ContextPtr context,
                                 std::shared_ptr<asio::cancellation_signal> cancel, ConnectionPtr connection) {
  Registered registered{context->connections, connection};
  // The accept loop registers the connection before spawning this coroutine, so a drain may
  // already have run, with no on_drain to call.
  if (connection->draining) co_return;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  // Set once, outside the loop, so a client that sends a byte at a time does not extend its limit.
  if (context->options.header_timeout.count() > 0) stream.expires_after(context->options.header_timeout);
  beast::flat_buffer buffer;
  // Nothing has been asked yet: a drain closes the connection.
  connection->on_drain = [&stream] {
    boost::system::error_code ignored;
    // Closing makes the pending read fail, which ends the coroutine through the check after it.
    stream.socket().close(ignored);
  };
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Only the part received so far is compared. An empty buffer matches and leads to a read,
    // "PRI" matches and reads on, and "PO" differs at its second byte and goes to HTTP/1.1.
    const std::size_t n = std::min(seen.size(), kPreface.size());
    if (seen.substr(0, n) != kPreface.substr(0, n)) break;
    if (seen.size() >= kPreface.size()) {
      stream.expires_never();
      // The callback refers to the local stream, which is about to give up its socket, so it must
      // go before the session takes over.
      connection->on_drain = nullptr;
      // The copy carries the whole preface and any frames read along with it, because the buffer
      // stays behind in this frame.
      auto h2 = detail::serve_h2(stream.release_socket(), std::move(context), std::string(seen), std::nullopt,
                                 connection);
      co_await std::move(h2);
      co_return;
    }
    auto [ec, read] = co_await stream.async_read_some(buffer.prepare(detail::kReadChunk), use_tuple);
    // The flag is checked as well as the error: a read may already have succeeded when the drain
    // closed the socket.
    if (ec || connection->draining) co_return;
    buffer.commit(read);
  }
  connection->on_drain = nullptr;
  // The stream moves with its expiry still running, so the time spent sniffing counts towards the
  // first header.
  auto h1 = detail::serve_h1(std::move(stream), std::move(context), std::move(buffer), std::move(cancel),
                             connection);
  co_await std::move(h1);
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  // These concern one client that went away before it was accepted, not the listening socket, so
  // the loop retries without a pause or a log line.
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

// Accepting pauses after a failure such as running out of descriptors: short
// at first, so that a freed descriptor is used quickly, longer while the
// failures go on. Established connections are served meanwhile.
std::chrono::milliseconds accept_pause(int failures) {
  // Gives 50, 100, 200, 400 and then 500 ms. The inner min bounds the shift, so a long run of
  // failures cannot overflow it.
  return std::chrono::milliseconds(std::min(500, 50 << std::min(failures, 4)));
}

// One listening socket. Accepted connections are dealt in turn to the event
// loops; a connection then lives on its loop, without a strand when one
// thread runs each loop, on a strand of its own otherwise.
class TcpListener final : public Listener {
 public:
  TcpListener(tcp::acceptor acceptor, std::vector<asio::any_io_executor> loops, bool strand_per_connection,
              ListenerOptions options)
      : acceptor_(std::move(acceptor)),
        loops_(std::move(loops)),
        strand_per_connection_(strand_per_connection),
        options_(options),
        connections_(std::make_shared<detail::ConnectionRegistry>()),
        bodies_(std::make_shared<detail::BodyBudget>(options.max_inflight_body_bytes)) {}

  tcp::endpoint local_endpoint() const override {
    boost::system::error_code ec;
    // On an error, such as a closed acceptor, this returns a default-constructed endpoint instead
    // of throwing.
    return acceptor_.local_endpoint(ec);
  }

  awaitable<Result<Unit>> serve(Handler handler) override {
    // Connections share this context and may outlive the listener, so it holds its own handler and
    // options and shares ownership of the registry and budget.
    auto context = std::make_shared<const detail::SessionContext>(
        detail::SessionContext{std::move(handler), options_, connections_, bodies_});
    // Every acceptor operation runs on the acceptor's strand, as close() does.
    auto accepting = asio::co_spawn(acceptor_.get_executor(), accept_loop(std::move(context)), asio::use_awaitable);
    co_await std::move(accepting);
    co_return Unit{};
  }

  void close() override {
    // The handler uses this listener when it runs, so the listener must still exist then.
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }

  void drain() override {
    // The close is only posted, so a connection may still be accepted after this call; the
    // registry's flag makes add() drain it too.
    close();
    connections_->drain();
  }

  OpenWork open_work() const override { return connections_->open(); }

 private:
  asio::any_io_executor next_loop() {
    const asio::any_io_executor& loop = loops_[next_];
    // Advances on each accept attempt, failed ones included. Only the accept loop uses next_, so
    // it needs no lock; loops_ must not be empty.
    next_ = (next_ + 1) % loops_.size();
    if (strand_per_connection_) return asio::make_strand(loop);
    return loop;
  }

  awaitable<void> accept_loop(ContextPtr context) {
    asio::steady_timer pause(acceptor_.get_executor());
    int failures = 0;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(next_loop(), use_tuple);
      // An accept may have succeeded just before close() ran, so the open check drops that socket
      // too. It also ends the loop when the acceptor was closed during a pause.
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        if (is_transient_accept_error(ec)) continue;
        log::error("kestrane::server", "accept error: {}", IoError(ec).display());
        pause.expires_after(accept_pause(failures++));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      failures = 0;
      auto executor = socket.get_executor();
      // The signal lives as long as the connection's coroutine: the completion
      // handler holds it.
      auto cancel = std::make_shared<asio::cancellation_signal>();
      auto slot = cancel->slot();
      // Registering before the spawn lets a drain reach a connection whose coroutine has not
      // started yet.
      auto connection = connections_->add(executor);
      asio::co_spawn(executor, serve_connection(std::move(socket), context, cancel, std::move(connection)),
                     asio::bind_cancellation_slot(slot, [cancel](std::exception_ptr e) {
                       // A null pointer means a normal end. Exceptions stop in this handler, so
                       // one failing connection leaves the accept loop running.
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         log::debug("kestrane::server", "connection ended by an error: {}", ex.what());
                       } catch (...) {
                         log::debug("kestrane::server", "connection ended by an unknown error");
                       }
                     }));
    }
  }

  tcp::acceptor acceptor_;
  std::vector<asio::any_io_executor> loops_;
  std::size_t next_ = 0;
  bool strand_per_connection_;
  ListenerOptions options_;
  std::shared_ptr<detail::ConnectionRegistry> connections_;
  std::shared_ptr<detail::BodyBudget> bodies_;
};

Result<std::unique_ptr<Listener>> bind_listener(std::vector<asio::any_io_executor> loops, bool strand_per_connection,
                                                const tcp::endpoint& endpoint, ListenerOptions options) {
  // The acceptor gets a strand of its own because close() and drain() may come from other threads
  // than the accept loop's.
  tcp::acceptor acceptor(asio::make_strand(loops.front()));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // The option has to be set before bind to have an effect on it. Each step is skipped once ec is
  // set, so the first failure is the one reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(IoError(ec));
  return std::unique_ptr<Listener>(
      std::make_unique<TcpListener>(std::move(acceptor), std::move(loops), strand_per_connection, options));
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::bind(asio::any_io_executor executor, const tcp::endpoint& endpoint,
                                                 ListenerOptions options) {
  // Several threads may run this one executor, hence a strand for each connection.
  return bind_listener({std::move(executor)}, true, endpoint, options);
}

Result<std::unique_ptr<Listener>> Listener::bind(const std::vector<asio::any_io_executor>& loops,
                                                 const tcp::endpoint& endpoint, ListenerOptions options) {
  // An empty list must stop here: bind_listener takes the front element and next_loop divides by
  // the size.
  if (loops.empty()) return Error(IoError::other("no event loop to listen on"));
  return bind_listener(loops, false, endpoint, options);
}

}  // namespace kestrane::http

