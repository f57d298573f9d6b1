// One outbound request on one connection; see the header.

#include "http/client_exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <array>

#include "error/io_error.hpp"
#include "http/ascii.hpp"
#include "http/client_tls.hpp"

namespace kestrane::http {

using asio::awaitable;
using Kind = ClientError::Kind;
using Clock = std::chrono::steady_clock;

namespace {

// After a deadline struck, operations begun meanwhile are cancelled again this often.
constexpr std::chrono::milliseconds kRecancel{20};

// Builds one link of a failure's cause chain; links nest from the outside in, so a refused
// connection reads as ConnectError with the operating system's error as its cause.
std::shared_ptr<const ErrorSource> text(std::string kind, std::string message,
                                        std::shared_ptr<const ErrorSource> cause = nullptr) {
  return std::make_shared<TextCause>(std::move(kind), std::move(message), std::move(cause));
}

// Only codes of the system category become an IoError. End of stream, TLS and resolver codes
// belong to other categories and give null, so callers must cope with a missing cause.
std::shared_ptr<const ErrorSource> os_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return nullptr;
  return std::make_shared<IoError>(std::error_code(ec.value(), std::system_category()));
}

// A TLS peer that drops the connection without its closing alert gives stream_truncated where a
// plain socket gives eof; both count as the end here.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Compares names exactly, so `name` must be lower case, as the head parser stores them. A field
// may be repeated, hence the search through all of them.
bool has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& h : headers)
    if (h.name == name && http::has_token(h.value, token)) return true;
  return false;
}

// Errors are dropped throughout, since a connection works without these options. A `keepalive` of
// 0 leaves the system's own probe times in force.
void set_socket_options(tcp::socket& socket, std::chrono::seconds keepalive) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int secs = static_cast<int>(keepalive.count());
  if (secs > 0) {
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

// An IPv6 literal needs brackets, or its colons would run into the port: "::1" with 443 gives
// "[::1]:443", while "example.com" gives "example.com:443".
std::string host_port(const Target& t) {
  const bool v6 = t.host.find(':') != std::string::npos;
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
}

}  // namespace

Exchange::Exchange(std::shared_ptr<ConnectionPool> pool, std::string url, const ClientOptions& options)
    : pool_(pool),
      executor_(pool->executor()),
      url_(std::move(url)),
      connect_timeout_(options.connect_timeout),
      tcp_keepalive_(options.tcp_keepalive) {}

// An exchange dropped midway closes its connection, because unread reply bytes may still be on
// their way; after an earlier finish this does nothing.
Exchange::~Exchange() { finish(false); }

// Call it before attach, begin_connect or end_connect: they read the deadline when they run, and
// setting it later arms no timer.
void Exchange::set_total_timeout(std::chrono::milliseconds total) {
  if (total.count() > 0) total_deadline_ = Clock::now() + total;
}

void Exchange::attach(std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  connection_ = std::move(connection);
  if (!total_deadline_) return;
  // Lock order is the exchange's mutex first, then the connection's request mutex. Code that holds
  // the request mutex must not call back into an exchange.
  std::lock_guard request_lock(connection_->request_mutex);
  connection_->request_owner = weak_from_this();
  connection_->request_deadline.move_to(*total_deadline_,
                                        [&](asio::steady_timer& timer) { wait_request(connection_, timer); });
}

void Exchange::wait_request(const std::shared_ptr<Connection>& connection, asio::steady_timer& timer) {
  timer.async_wait([weak = std::weak_ptr<Connection>(connection)](boost::system::error_code ec) {
    if (ec) return;  // re-armed, or the connection is gone
    auto c = weak.lock();
    if (!c) return;
    // Declared outside the locked block on purpose. This may turn out to be the last reference,
    // and the destructor's finish locks request_mutex itself; on_deadline also takes the
    // exchange's mutex, which must not happen under this one.
    std::shared_ptr<Exchange> owner;
    {
      std::lock_guard lock(c->request_mutex);
      if (!c->request_deadline.struck([&](asio::steady_timer& t) { wait_request(c, t); })) return;
      owner = c->request_owner.lock();
    }
    if (owner) owner->on_deadline();
  });
}

// Call with mutex_ held, since the handler's thread may create or move the timer too.
asio::steady_timer& Exchange::own_timer() {
  if (!timer_) timer_.emplace(executor_);
  return *timer_;
}

// The earlier of the two limits wins: with 10 s to connect and 30 s left in total the timer
// strikes after 10 s, with 5 s left in total after 5 s. The flag makes a time-out in between count
// as one of the connect phase.
void Exchange::begin_connect() {
  connecting_ = true;
  auto deadline = total_deadline_;
  if (connect_timeout_.count() > 0) {
    const auto connect_deadline = Clock::now() + connect_timeout_;
    if (!deadline || connect_deadline < *deadline) deadline = connect_deadline;
  }
  arm(deadline);
}

// Moves the timer from the connect limit back to the total one; without a total limit the timer is
// just cancelled. Skipping this call would let the connect time-out strike during the reply.
void Exchange::end_connect() {
  connecting_ = false;
  arm(total_deadline_);
}

void Exchange::arm(std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(mutex_);
  // Once a deadline has struck, the timer belongs to the repeated cancelling in on_deadline;
  // arming it anew would stop that.
  if (finished_ || timed_out_) return;
  if (!deadline) {
    if (timer_) timer_->cancel();
    return;
  }
  own_timer().expires_at(*deadline);
  // Setting a new expiry aborts the earlier wait, whose handler then sees an error and returns.
  // The weak pointer keeps a pending timer from prolonging the exchange's life.
  own_timer().async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_deadline();
  });
}

void Exchange::on_deadline() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  // Set before cancelling, so that the coroutine woken with operation_aborted already finds it and
  // reports a time-out instead of a cancellation.
  timed_out_ = true;
  boost::system::error_code ignored;
  if (resolver_) resolver_->cancel();
  if (connection_) connection_->socket.cancel(ignored);
  // A cancel reaches only operations pending at that moment. One begun just afterwards, such as
  // the connect that follows a finished lookup, would run on, so this handler repeats until finish
  // is called.
  own_timer().expires_after(kRecancel);
  own_timer().async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_deadline();
  });
}

void Exchange::finish(bool reuse) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    if (timer_) timer_->cancel();
    // Taking the pointer out under the lock means on_deadline can no longer cancel a socket that
    // may soon serve another request; read_body recognises a finished exchange by the null left
    // behind.
    connection = std::move(connection_);
  }
  if (!connection) return;
  {
    // Must come before the put below: once pooled, the connection may be taken by another exchange
    // that enters itself as owner, and this reset would wipe that entry.
    std::lock_guard request_lock(connection->request_mutex);
    connection->request_deadline.clear();  // its timer, if pending, finds no request
    connection->request_owner.reset();
  }
  if (reuse && !timed_out_) {
    if (auto pool = pool_.lock()) {
      // Looks for a session only after a connection's first request. With TLS 1.3 the tickets
      // arrive after the handshake, so by now reading the reply has usually taken them in.
      // SSL_get1_session hands over a reference, which goes to the pool or is freed.
      if (connection->tls && connection->served == 0) {
        if (SSL_SESSION* session = SSL_get1_session(connection->tls->native_handle())) {
          if (SSL_SESSION_is_resumable(session))
            pool->keep_session(connection->key, session);
          else
            SSL_SESSION_free(session);
        }
      }
      ++connection->served;
      pool->put(std::move(connection));
      return;
    }
  }
  // Reached without `reuse`, after a time-out, or when the pool no longer exists.
  connection->close();
}

bool Exchange::reusable() const {
  // Ask before finish, which empties connection_. Bytes left after the body's end would be
  // mistaken for the start of the next reply, so they rule out reuse.
  return keep_alive_ && decoder_.done() && !timed_out_ && connection_ && connection_->unread().empty();
}

ClientError Exchange::sending_failure(Stage stage, const boost::system::error_code& ec) const {
  // Checked first because a struck deadline surfaces as operation_aborted, which the next test
  // would report as a cancellation.
  if (timed_out_) {
    ClientError e(Kind::Timeout, sending_message(), text("TimedOut", "operation timed out"));
    if (connecting_) e.set_connect_phase();
    return e;
  }
  if (ec == asio::error::operation_aborted)
    return ClientError(Kind::Other, sending_message(), text("Cancelled", "operation was canceled"));
  switch (stage) {
    case Stage::Connect:
      return ClientError(Kind::Connect, sending_message(),
                         text("ConnectError", "tcp connect error", os_error(ec) ? os_error(ec) : text("Os", ec.message())));
    case Stage::Send:
      return ClientError(Kind::RequestBody, sending_message(), text("Body", ec.message(), os_error(ec)));
    case Stage::Head:
      break;
  }
  // The peer hung up before a full head came. A reset keeps its system error as the cause; an
  // orderly end has none.
  if (is_end_of_stream(ec) || ec == asio::error::connection_reset)
    return ClientError(Kind::Other, sending_message(),
                       text("Connection", "connection closed before message completed",
                            is_end_of_stream(ec) ? nullptr : os_error(ec)));
  return ClientError(Kind::Other, sending_message(), text("Connection", ec.message(), os_error(ec)));
}

ClientError Exchange::body_failure(const boost::system::error_code& ec) const {
  const std::string decoding = "error decoding response body";
  if (timed_out_) return ClientError(Kind::Timeout, decoding, text("TimedOut", "operation timed out"));
  if (ec == asio::error::operation_aborted)
    return ClientError(Kind::Decode, decoding, text("Cancelled", "operation was canceled"));
  if (is_end_of_stream(ec) || ec == asio::error::connection_reset)
    return ClientError(Kind::Decode, decoding,
                       text("Body", "connection closed before message completed",
                            is_end_of_stream(ec) ? nullptr : os_error(ec)));
  return ClientError(Kind::Decode, decoding, text("Body", ec.message(), os_error(ec)));
}

awaitable<Exchange::Failure> Exchange::open(const Target& target, const Target* proxy, const std::string& key,
                                            asio::ssl::context* tls) {
  const Target& hop = proxy ? *proxy : target;
  auto connection = std::make_shared<Connection>(executor_);
  connection->key = key;
  {
    // Published before the first wait, so that a deadline can cancel the socket during connecting
    // and the handshake.
    std::lock_guard lock(mutex_);
    connection_ = connection;
  }
  Connection& c = *connection;

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(hop.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, hop.port);
  } else {
    {
      std::lock_guard lock(mutex_);
      resolver_.emplace(executor_);
    }
    auto [rec, results] =
        co_await resolver_->async_resolve(hop.host, std::to_string(hop.port), asio::as_tuple(asio::use_awaitable));
    if (rec) {
      if (timed_out_ || rec == asio::error::operation_aborted) co_return sending_failure(Stage::Connect, rec);
      co_return ClientError(Kind::Connect, sending_message(),
                            text("ConnectError", "dns error",
                                 text("Resolve", "failed to lookup address information: " + rec.message())));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  // Stays in place when the lookup yields no endpoint, so an empty list is reported as a failure
  // instead of passing for a connection.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    {
      // Each attempt needs a fresh socket, as the next address may be of another family. The lock
      // keeps on_deadline from cancelling it while it is being swapped.
      std::lock_guard lock(mutex_);
      boost::system::error_code ignored;
      c.socket.close(ignored);
      c.socket.open(endpoint.protocol(), last);
    }
    if (last) continue;
    set_socket_options(c.socket, tcp_keepalive_);
    auto [cec] = co_await c.socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    last = cec;
    // A refused or unreachable address moves on to the next one; a deadline or cancellation ends
    // the whole search.
    if (!last || timed_out_ || last == asio::error::operation_aborted) break;
  }
  if (last) co_return sending_failure(Stage::Connect, last);

  // Without TLS no tunnel is made: the connection simply ends at the proxy.
  if (target.tls && proxy) {
    // A tunnel through the proxy to the target.
    const std::string tunnel = host_port(target);
    const std::string request =
        "CONNECT " + tunnel + " HTTP/1.1\r\nhost: " + tunnel + "\r\nproxy-connection: keep-alive\r\n\r\n";
    auto [wec, wn] = co_await c.write(asio::buffer(request));
    if (wec) co_return sending_failure(Stage::Connect, wec);
    ResponseHead answer;
    for (;;) {
      std::size_t consumed = 0;
      const auto parsed = parse_response_head(c.unread(), answer, consumed);
      if (parsed == HeadParse::Done) {
        c.consume(consumed);
        if (answer.status == 100) continue;
        break;
      }
      if (parsed == HeadParse::Invalid)
        co_return ClientError(Kind::Connect, sending_message(),
                              text("ConnectError", "proxy CONNECT failed", text("Proxy", "invalid proxy response")));
      auto [rec, n] = co_await c.read_more();
      if (rec) co_return sending_failure(Stage::Connect, rec);
    }
    if (answer.status / 100 != 2)
      co_return ClientError(Kind::Connect, sending_message(),
                            text("ConnectError", "proxy CONNECT failed",
                                 text("Proxy", "CONNECT tunnel failed, response " + std::to_string(answer.status))));
    c.begin = c.end = 0;
  }

  if (target.tls) {
    if (!tls)
      co_return ClientError(Kind::Connect, sending_message(),
                            text("ConnectError", "tls handshake error", text("Tls", "TLS is not available")));
    // The stream only refers to the connection's socket, so cancelling that socket also aborts TLS
    // operations.
    c.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.socket, *tls);
    SSL* ssl = c.tls->native_handle();
    if (!prepare_tls(ssl, target.host))
      co_return ClientError(Kind::Connect, sending_message(),
                            text("ConnectError", "tls handshake error", text("Tls", "invalid server name")));
    if (auto pool = pool_.lock()) {
      if (SSL_SESSION* session = pool->session(key)) {
        // The pool's session() returned an extra reference and SSL_set_session takes its own, so
        // ours is released right after.
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
      }
    }
    auto [hec] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      if (timed_out_ || hec == asio::error::operation_aborted) co_return sending_failure(Stage::Connect, hec);
      co_return ClientError(Kind::Connect, sending_message(),
                            text("ConnectError", "tls handshake error", text("Tls", tls_failure_text(ssl, hec))));
    }
  }
  co_return std::nullopt;
}

awaitable<Exchange::Failure> Exchange::send(const std::string& head, const std::string& body) {
  // Head and body go out in one gathered write without being joined. The buffers point into the
  // caller's strings, which must live until the write completes.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await connection_->write(buffers);
  if (ec) co_return sending_failure(Stage::Send, ec);
  co_return std::nullopt;
}

awaitable<Exchange::Failure> Exchange::read_head() {
  Connection& c = *connection_;
  for (;;) {
    std::size_t consumed = 0;
    const auto parsed = parse_response_head(c.unread(), head_, consumed);
    if (parsed == HeadParse::Done) {
      c.consume(consumed);
      // Loops without reading first, since the final head may already sit in the buffer behind the
      // 100.
      if (head_.status == 100) continue;
      if (head_.status < 200)
        co_return ClientError(Kind::Decode, sending_message(),
                              text("Parse", "unexpected informational response " + std::to_string(head_.status)));
      break;
    }
    if (parsed == HeadParse::Invalid)
      co_return ClientError(Kind::Decode, sending_message(), text("Parse", "invalid HTTP response"));
    auto [ec, n] = co_await c.read_more();
    if (ec) co_return sending_failure(Stage::Head, ec);
  }
  bool valid = true;
  decoder_ = BodyDecoder::for_response(head_, valid);
  if (!valid) co_return ClientError(Kind::Decode, sending_message(), text("Parse", "invalid content-length"));
  // A body that ends with the connection rules out reuse. Otherwise HTTP/1.1 persists unless
  // "close" is given, and HTTP/1.0 only with "keep-alive".
  keep_alive_ = decoder_.mode() != BodyDecoder::Mode::UntilClose && !has_token(head_.headers, "connection", "close") &&
                (head_.minor_version > 0 || has_token(head_.headers, "connection", "keep-alive"));
  co_return std::nullopt;
}

Exchange::Failure Exchange::take_buffered(std::string& out) {
  Connection& c = *connection_;
  std::string_view in = c.unread();
  const std::size_t before = in.size();
  const bool ok = decoder_.feed(in, out);
  // feed shortens `in` to what it left. With 120 bytes unread and 100 still due, 20 remain, 100
  // are consumed, and the 20 make reusable() false.
  c.consume(before - in.size());
  if (!ok)
    return ClientError(Kind::Decode, "error decoding response body", text("Body", "invalid chunked encoding"));
  return std::nullopt;
}

awaitable<Exchange::Failure> Exchange::read_body(std::string& out) {
  // Returns without finishing: when take_buffered alone completed the body, the caller has to call
  // finish.
  if (decoder_.done()) co_return std::nullopt;
  if (!connection_) co_return body_failure(asio::error::operation_aborted);
  const std::size_t start = out.size();
  for (;;) {
    Connection& c = *connection_;
    // Goes straight to the socket, so take_buffered must have run after read_head; otherwise this
    // could wait for bytes that are already here.
    auto [ec, n] = co_await c.read_more();
    if (ec) {
      if (is_end_of_stream(ec) && decoder_.mode() == BodyDecoder::Mode::UntilClose) {
        decoder_.on_eof();
        finish(false);
        co_return std::nullopt;
      }
      auto failure = body_failure(ec);
      finish(false);
      co_return failure;
    }
    if (auto failure = take_buffered(out)) {
      finish(false);
      co_return failure;
    }
    if (decoder_.done()) {
      finish(reusable());
      co_return std::nullopt;
    }
    // A read may bring framing only, such as a chunk's size line; then the loop reads on, because
    // success with nothing added means the end of the body.
    if (out.size() > start) co_return std::nullopt;
  }
}

}  // namespace kestrane::http
