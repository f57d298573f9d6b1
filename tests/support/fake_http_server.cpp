// In-process fake HTTP/1.1 server for tests; see the header for its use.
#include "support/fake_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <list>
#include <map>
#include <stdexcept>
#include <thread>

namespace kestrane::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Checked before each further read while the blank line ending a header is still missing, so the
// buffer can pass this limit by up to one 16 KiB read.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text and must not outlive it. Blank input gives an empty
// view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Only the stored names are lower-cased here, so name must already be lower case to match.
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lower(h.first) == name; });
}

// Thrown inside a connection coroutine when the peer's bytes make no sense.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

// Matches any case of name because read_request stores header names lower-cased. The pointer
// refers into headers, so it is valid only while this request lives and its headers stay
// unchanged.
const std::string* RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [n, v] : headers)
    if (n == wanted) return &v;
  return nullptr;
}

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::text(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// The status stays at its default of 200. The framing decides how head_of announces the body and
// whether send_reply wraps each chunk.
FakeReply FakeReply::stream(std::vector<FakeChunk> chunks, Framing framing) {
  FakeReply r;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.streamed = true;
  r.chunks = std::move(chunks);
  r.framing = framing;
  return r;
}

FakeReply FakeReply::hang() {
  FakeReply r;
  r.never_answer = true;
  return r;
}

FakeReply FakeReply::dropped(bool reset) {
  FakeReply r;
  r.drop = true;
  r.reset_on_break = reset;
  return r;
}

// Appends without replacing, so adding a content-type to a json() reply sends two. The setters
// return a reference to the same object, so a chain begun on a temporary must be copied before the
// full expression ends.
FakeReply& FakeReply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeReply& FakeReply::with_delay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

// Only streamed replies look at break_after. Zero sends the head and no body at all.
FakeReply& FakeReply::break_after_chunks(std::size_t n, bool reset) {
  break_after = n;
  reset_on_break = reset;
  return *this;
}

// The accept loop, the connection coroutines and the server thread all hold a raw pointer to this
// object, so it must keep its address and outlive the thread.
struct FakeHttpServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  // Shared with the test thread; guarded by mutex.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::size_t disconnects = 0;
  std::map<std::size_t, std::chrono::steady_clock::time_point> disconnected;  // by connection
  std::size_t completed = 0;
  std::size_t connections = 0;
  std::size_t open = 0;
  std::size_t streamed_bytes = 0;

  // Owned by the server thread once started.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // A list keeps each connection's iterator valid while others come and go. Only the server thread
  // touches it, so it needs no lock.
  std::list<tcp::socket*> sockets;  // open connections, closed by stop()
  std::uint16_t port = 0;
  std::thread thread;
  bool running = false;

  // Runs f with the mutex held, so f must not call anything that locks it again. Waiters are
  // notified after the unlock so that they don't wake only to block on it.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  // Evaluates pred with the mutex held, so pred reads the fields directly and must not call the
  // locking accessors. Returns at once if pred already holds, and false if it still fails at the
  // timeout.
  template <class P>
  bool wait(std::chrono::milliseconds timeout, P&& pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // stop() closes the acceptor, which ends the loop here. Other accept errors affect one
      // attempt only and the loop goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      std::size_t index = 0;
      // Both counters change under one lock, so a waiting test never sees a connection counted but
      // not yet open. Pre-increment makes the first index 1.
      update([&] {
        index = ++connections;
        ++open;
      });
      asio::co_spawn(io, serve(std::move(socket), index), asio::detached);
    }
  }

  // Reads more bytes into `pending`; false at end of stream or on error.
  static awaitable<bool> read_more(tcp::socket& s, std::string& pending) {
    char buf[16 * 1024];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return false;
    pending.append(buf, n);
    co_return true;
  }

  // Reads one request; nullopt when the connection ended cleanly before one began.
  static awaitable<std::optional<RecordedRequest>> read_request(tcp::socket& s, std::string& pending) {
    // Bytes left in pending from an earlier read are searched first, so a request that has already
    // arrived is parsed without touching the socket.
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHeaderBytes) throw BadRequest("header too large");
      if (!co_await read_more(s, pending)) {
        if (pending.empty()) co_return std::nullopt;
        throw BadRequest("connection closed inside the header");
      }
    }
    RecordedRequest req;
    std::string_view head(pending.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // The first and last spaces delimit the target. In "GET /v1?x=1 HTTP/1.1" they sit at 3 and
    // 11, so the target is the 7 characters from position 4. A line with fewer than two spaces is
    // rejected.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) throw BadRequest("bad request line");
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) throw BadRequest("bad header line");
      req.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    // Must follow the header parsing, because head, line and rest are views into pending. The
    // extra 4 bytes are the blank line's "\r\n\r\n".
    pending.erase(0, end + 4);

    // Sent before the body is read, since such a client may hold its body back until this interim
    // response arrives; waiting first could leave both sides stuck.
    if (const auto* expect = req.header("expect"); expect && lower(*expect) == "100-continue")
      co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                 asio::use_awaitable);

    // Chunked encoding takes precedence over content-length. With neither header the body is
    // empty.
    const auto* te = req.header("transfer-encoding");
    if (te && lower(*te).find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t le;
        while ((le = pending.find("\r\n")) == std::string::npos)
          if (!co_await read_more(s, pending)) throw BadRequest("closed inside a chunk");
        std::size_t size = 0;
        std::from_chars(pending.data(), pending.data() + le, size, 16);
        pending.erase(0, le + 2);
        // Waits for the data and its closing "\r\n". For "5\r\nhello\r\n" the size line takes 3
        // bytes, then 7 are awaited, 5 go to the body and all 7 are erased. The final zero chunk
        // passes through here too, which consumes its last "\r\n".
        while (pending.size() < size + 2)
          if (!co_await read_more(s, pending)) throw BadRequest("closed inside a chunk");
        req.body.append(pending, 0, size);
        pending.erase(0, size + 2);
        if (size == 0) break;  // trailers are not expected from test clients
      }
    } else if (const auto* cl = req.header("content-length")) {
      std::size_t length = 0;
      std::from_chars(cl->data(), cl->data() + cl->size(), length);
      while (pending.size() < length)
        if (!co_await read_more(s, pending)) throw BadRequest("closed inside the body");
      // Bytes beyond the declared length stay in pending as the start of the next request.
      req.body = pending.substr(0, length);
      pending.erase(0, length);
    }
    co_return req;
  }

  // A content-length among the reply's own headers wins over the computed one, so a test can
  // announce a length that differs from the body. Close-delimited replies get no computed length,
  // and close_silently_after is deliberately not announced.
  static std::string head_of(const FakeReply& reply, std::size_t content_length) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    const bool user_length = has_header(reply.headers, "content-length");
    if (!reply.streamed) {
      if (!user_length) head += "content-length: " + std::to_string(content_length) + "\r\n";
    } else if (reply.framing == FakeReply::Framing::ContentLength) {
      if (!user_length) head += "content-length: " + std::to_string(content_length) + "\r\n";
    } else if (reply.framing == FakeReply::Framing::Chunked) {
      head += "transfer-encoding: chunked\r\n";
    }
    if (reply.close_after || (reply.streamed && reply.framing == FakeReply::Framing::CloseDelimited))
      head += "connection: close\r\n";
    head += "\r\n";
    return head;
  }

  enum class Outcome { Sent, Broken };

  // Sends the reply; Broken when it deliberately broke the body off.
  awaitable<Outcome> send_reply(tcp::socket& s, const FakeReply& reply) {
    asio::steady_timer timer(io);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (reply.never_answer) {
      // This expiry never arrives. When watch_close finishes first, the wait is cancelled and
      // throws, so control does not fall through to the sending code below.
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(asio::use_awaitable);  // ends only by cancellation
    }
    if (!reply.streamed) {
      // asio::buffer only refers to the string, so out has to live until the write completes.
      std::string out = head_of(reply, reply.body.size()) + reply.body;
      co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
      co_return Outcome::Sent;
    }
    std::size_t total = 0;
    // Sums every chunk, including those a break will hold back. With chunks of 4 and 6 bytes,
    // content-length framing and break_after 1, the head announces 10 and only 4 are sent.
    for (const auto& c : reply.chunks) total += c.data.size();
    const std::string head = head_of(reply, total);
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    const bool chunked = reply.framing == FakeReply::Framing::Chunked;
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      // Tested before the chunk's delay, so the break follows the previous chunk immediately. The
      // count is of list entries, including empty ones.
      if (reply.break_after && i == *reply.break_after) co_return Outcome::Broken;
      const auto& chunk = reply.chunks[i];
      if (chunk.delay.count() > 0) {
        timer.expires_after(chunk.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Its delay has already been waited, so an empty chunk acts as a pause in the stream.
      if (chunk.data.empty()) continue;  // an empty chunk would end a chunked body
      std::string framed;
      if (chunked) {
        char size[32];
        // Chunk sizes are written in hexadecimal: 26 bytes of data are preceded by "1a\r\n".
        auto [p, ec] = std::to_chars(size, size + sizeof size, chunk.data.size(), 16);
        framed.append(size, p).append("\r\n").append(chunk.data).append("\r\n");
      }
      co_await asio::async_write(s, asio::buffer(chunked ? framed : chunk.data), asio::use_awaitable);
      // Counts payload only, without chunk framing, and only once the whole write has completed.
      update([&] { streamed_bytes += chunk.data.size(); });
    }
    // Covers a break the loop never reaches. With 2 chunks and break_after 2, both are sent but
    // the terminating chunk is withheld.
    if (reply.break_after && reply.chunks.size() <= *reply.break_after) co_return Outcome::Broken;
    if (chunked) co_await asio::async_write(s, asio::buffer(std::string_view("0\r\n\r\n")), asio::use_awaitable);
    co_return Outcome::Sent;
  }

  // Completes when the client closes (or resets) its side; keeps bytes it
  // sends meanwhile (a pipelined request) in `pending`.
  static awaitable<void> watch_close(tcp::socket& s, std::string& pending) {
    for (;;) {
      // End of stream counts as leaving, so a client that shuts down only its sending side is
      // treated as gone too.
      const bool more = co_await read_more(s, pending);
      if (!more) co_return;
    }
  }

  awaitable<void> serve(tcp::socket socket, std::size_t index) {
    // Disables Nagle's algorithm so that small chunks go out promptly instead of being merged,
    // which keeps scripted delays visible to the client.
    socket.set_option(tcp::no_delay(true));
    // Registers the address of this coroutine's own socket for stop() to close. The entry must be
    // erased before the coroutine ends, or stop() would follow a dangling pointer.
    auto registration = sockets.insert(sockets.end(), &socket);
    std::string pending;
    try {
      for (;;) {
        auto request = co_await read_request(socket, pending);
        if (!request) break;
        request->connection = index;
        Handler h;
        // Records the request and copies the handler under one lock, then calls the copy unlocked.
        // The handler may therefore use the server's accessors without deadlock, and set_handler
        // can't destroy it mid-call. The request is visible to waiters before its handler runs.
        update([&] {
          requests.push_back(*request);
          h = handler;
        });
        // Runs on the single server thread, so a handler that blocks holds up every connection.
        // Use the reply's delay to simulate slowness instead.
        FakeReply reply = h ? h(*request) : FakeReply::json(200, "{}");
        if (reply.drop) {
          // Lingering with a zero timeout makes the close send a reset instead of an orderly end.
          // A dropped reply skips its delay and counts as neither completed nor disconnected.
          if (reply.reset_on_break) socket.set_option(asio::socket_base::linger(true, 0));
          break;
        }

        // Runs both until one finishes, then cancels the other. Index 0 means the reply ended
        // first, index 1 that the connection closed first. This is also how a reply that never
        // answers is released.
        auto result = co_await (send_reply(socket, reply) || watch_close(socket, pending));
        if (result.index() == 1) {
          update([&] {
            ++disconnects;
            disconnected.emplace(index, std::chrono::steady_clock::now());
          });
          break;
        }
        // A deliberate break is not counted as completed, nor as a client disconnect.
        if (std::get<0>(result) == Outcome::Broken) {
          if (reply.reset_on_break) socket.set_option(asio::socket_base::linger(true, 0));
          break;
        }
        update([&] { ++completed; });
        const auto* conn = request->header("connection");
        // Without one of these reasons the loop reads the next request from the same connection,
        // starting with what is already in pending.
        if (reply.close_after || reply.close_silently_after || (conn && lower(*conn) == "close") ||
            (reply.streamed && reply.framing == FakeReply::Framing::CloseDelimited)) {
          boost::system::error_code ignored;
          // Ends the sending side after the data already queued, so the client reads the full
          // reply and then end of stream.
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          break;
        }
      }
    } catch (const BadRequest&) {
      // Malformed request bytes: drop the connection.
    } catch (const boost::system::system_error&) {
      // A write failed: the client went away while the reply was being sent.
      update([&] {
        ++disconnects;
        disconnected.emplace(index, std::chrono::steady_clock::now());
      });
    }
    // Unregistering comes before the socket goes away, and open drops last, so a count of zero
    // tells stop() that these coroutines have finished their cleanup.
    sockets.erase(registration);
    boost::system::error_code ignored;
    socket.close(ignored);
    update([&] { --open; });
  }
};

FakeHttpServer::FakeHttpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

// The thread must be joined before Impl is destroyed, since it uses Impl and destroying a joinable
// std::thread terminates the program.
FakeHttpServer::~FakeHttpServer() { stop(); }

// The socket is listening and the port known before this returns, so a client may connect at once.
// The accept loop is spawned before the thread starts because io.run() returns when it has no
// work.
void FakeHttpServer::start() {
  if (impl_->running) return;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->running = true;
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void FakeHttpServer::stop() {
  if (!impl_->running) return;
  impl_->running = false;
  // Posted so that the acceptor and sockets are closed on the thread that uses them; they may not
  // be shared between threads unsynchronised.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto* s : impl->sockets) s->close(ignored);
  });
  // Closing every socket lets each connection coroutine finish; io.stop()
  // then bounds the wait should one still be pending.
  impl_->wait(2s, [&] { return impl_->open == 0; });
  // This does not interrupt a handler that is already running, so the join below still waits for
  // it to return.
  impl_->io.stop();
  impl_->thread.join();
}

// Zero until start() has bound the socket. It is set before the server thread exists, so reading
// it needs no lock.
std::uint16_t FakeHttpServer::port() const { return impl_->port; }

// The path is appended as given and needs its own leading slash.
std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void FakeHttpServer::set_handler(Handler handler) {
  // A request that has already copied the old handler still finishes with it.
  impl_->update([&] { impl_->handler = std::move(handler); });
}

// Returns a copy, so the caller can inspect it while the server keeps recording. Each call copies
// every request, bodies included.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// n is a total since construction, not a number of new requests from this call on. The other waits
// count the same way.
bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t FakeHttpServer::client_disconnects() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->disconnects;
}

bool FakeHttpServer::wait_for_client_disconnects(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->disconnects >= n; });
}

// Empty for an unknown index and for a connection on which no reply was cut short.
std::optional<std::chrono::steady_clock::time_point> FakeHttpServer::disconnected_at(std::size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->disconnected.find(connection);
  if (it == impl_->disconnected.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeHttpServer::replies_completed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->completed;
}

// The count rises just after the last write, so a client may hold the full reply before it shows
// here. Wait for it rather than reading replies_completed() directly.
bool FakeHttpServer::wait_for_replies_completed(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->completed >= n; });
}

std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Falls only after the server has closed its socket, which can be a little later than the client's
// own close.
std::size_t FakeHttpServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

std::size_t FakeHttpServer::streamed_bytes_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streamed_bytes;
}

std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before the close, since a closed acceptor has no local endpoint. Nothing reserves the
  // port afterwards.
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace kestrane::testing
