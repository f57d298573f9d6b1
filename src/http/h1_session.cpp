// HTTP/1.1 sessions on Beast: keep-alive and pipelining, 100-continue, h2c
// upgrade, whole and chunked replies, connection time limits, and a client
// that goes away cancelling the work done for its request.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <tuple>

#include "http/client.hpp"
#include "http/h1_request.hpp"
#include "http/session.hpp"
#include "http/write_now.hpp"

namespace kestrane::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;

// Note on g++ 12: a coroutine call whose arguments are class-type temporaries
// must not be the operand of co_await (the temporaries get destroyed twice);
// such calls are made first and their awaitable awaited afterwards.

namespace {

void append_status_line(std::string& out, int status) {
  if (status == 200) {  // nearly every reply: no number to format
    out += "HTTP/1.1 200 OK\r\n";
    return;
  }
  out += "HTTP/1.1 ";
  out += status_text(status);
  if (out.back() >= '0' && out.back() <= '9') out += ' ';  // no known reason phrase
  out += "\r\n";
}

class H1Session {
 public:
  H1Session(beast::tcp_stream stream, ContextPtr context, beast::flat_buffer buffer,
            std::shared_ptr<asio::cancellation_signal> cancel, ConnectionPtr connection)
      : stream_(std::move(stream)),
        context_(std::move(context)),
        buffer_(std::move(buffer)),
        cancel_(std::move(cancel)),
        connection_(std::move(connection)),
        idle_(stream_.get_executor(), stream_.socket()),
        body_deadline_(stream_.get_executor(), stream_.socket()) {
    // Between requests the connection closes at once; a request being read
    // or answered finishes first, and its reply closes the connection.
    connection_->on_drain = [this] {
      if (waiting_) close();
    };
  }

  awaitable<void> run() {
    const ListenerOptions& options = context_->options;
    for (bool first = true;; first = false) {
      // Between requests: wait for the next one's first byte, for at most the
      // keep-alive time. The first request's header limit runs since accept.
      if (!first && buffer_.size() == 0) {
        if (connection_->draining) co_return close();
        if (options.keep_alive_timeout.count() > 0) idle_.set(Clock::now() + options.keep_alive_timeout);
        waiting_ = true;
        auto [ec, n] = co_await read_next();
        waiting_ = false;
        idle_.clear();
        if (ec) co_return close();
        buffer_.commit(n);
      }

      // A fresh parser per message, with the body limit.
      RequestParser parser(context_->bodies.get());
      parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
      parser.body_limit(options.max_body_bytes);
      end_held_watch();
      // The head has usually arrived whole: it is parsed from the buffer at
      // once, and only a partial one is read on, under the header time limit.
      boost::system::error_code ec = parse_buffered(parser, false);
      if (!ec && !parser.is_header_done()) {
        if (!first) {
          if (options.header_timeout.count() > 0) stream_.expires_after(options.header_timeout);
          else stream_.expires_never();
        }
        auto [rec, rn] = co_await bhttp::async_read_header(stream_, buffer_, parser, use_tuple);
        ec = rec;
      }
      stream_.expires_never();
      // A content-length over the limit fails once every field has been parsed.
      const bool too_large_early = ec == bhttp::error::body_limit;
      if (parser.over_budget()) {  // body bytes that came with the head did not fit
        co_await reject(503, kBodyBudgetText, true);
        co_return;
      }
      if (ec && !too_large_early) {
        if (is_parse_error(ec)) co_await reject(ec == bhttp::error::header_limit ? 431 : 400);
        co_return close();
      }
      Request& request = parser.request();

      bool body_complete = true;
      if (too_large_early) {
        request.body_too_large = true;
        body_complete = false;
      } else if (!parser.is_done()) {
        const auto body_due = Clock::now() + options.body_timeout;
        if (const auto* expect = request.header("expect"); expect && ascii_iequals(*expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
          if (wec) co_return close();
        }
        // Usually the whole body came with the header: parse it from the
        // buffer without another trip through the event loop.
        boost::system::error_code bec = parse_buffered(parser, true);
        bool late = false;
        if (!bec && !parser.is_done()) {
          // The rest of a long body is read in pieces as large as the parser
          // reads at once rather than in the buffer's usual size.
          const auto left = parser.content_length_remaining();
          const bool long_body = left && *left > kReadChunk;
          if (long_body) buffer_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*left, kBodyReadChunk)));
          if (options.body_timeout.count() > 0) body_deadline_.arm(body_due);
          auto [rec, rn] = co_await bhttp::async_read(stream_, buffer_, parser, use_tuple);
          bec = rec;
          late = body_deadline_.disarm();
          // The kept-alive connection waits for its next request with the usual buffer.
          if (long_body && buffer_.size() == 0) buffer_.shrink_to_fit();
        }
        if (parser.over_budget()) {
          co_await reject(503, kBodyBudgetText, true);
          co_return;
        }
        if (late) {
          co_await reject(408, kBodyTimeoutText);
          co_return;
        }
        if (bec == bhttp::error::body_limit) {
          request.body_too_large = true;
          body_complete = false;
        } else if (bec) {
          request.body_error = bec.message();
          body_complete = false;
        }
      }
      if (!body_complete) std::string().swap(request.body);  // a partial body is not handed on

      if (body_complete && is_h2c_upgrade(request)) {
        auto settings = decode_base64url(*request.header("http2-settings"));
        if (settings) {
          static constexpr std::string_view kSwitching =
              "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: h2c\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kSwitching), use_tuple);
          if (wec) co_return close();
          std::string rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
          connection_->on_drain = nullptr;
          parser.release_body();
          auto h2 = serve_h2(stream_.release_socket(), context_, std::move(rest),
                             H2Upgrade{std::move(*settings), std::move(request)}, connection_);
          co_await std::move(h2);
          co_return;
        }
      }

      const bool head = parser.method() == bhttp::verb::head;
      bool keep_alive = body_complete && parser.version() >= 11 && parser.keep_alive();
      RequestInFlight in_flight(*context_->connections);

      // From here until the reply is written, a client that goes away cancels
      // the handler and the reply's body stream.
      auto peer = std::make_shared<PeerWatch>();
      peer->http11 = parser.version() >= 11;
      watch_peer(peer);
      StopWatch stop_watch{peer};
      bool written = false;
      try {
        auto pending = context_->handler(std::move(request));  // no temporary across co_await
        Response response = co_await std::move(pending);
        parser.release_body();
        // A drain that began while the handler worked: this reply is the last;
        // so is one to a client that has shut its sending side.
        if (connection_->draining || peer->read_closed) keep_alive = false;
        peer->replying = true;
        peer->streaming = static_cast<bool>(response.stream);
        if (!peer->gone) {
          if (response.stream) {
            written = co_await write_streamed(response, keep_alive, head, *peer);
          } else {
            written = co_await write_whole(response, keep_alive, head);
          }
        }
      } catch (const boost::system::system_error&) {
        if (!peer->gone) throw;
      }
      if (!written || peer->gone) co_return close();
      if (peer->read_closed) {  // the client sends nothing more: no request to wait for
        peer->stop();
        co_return close_after_end_of_stream();
      }
      if (!keep_alive || connection_->draining) {
        peer->stop();
        co_await lingering_close();
        co_return;
      }
      // The watch's wait stays queued until the read of the next request
      // takes its place (see read_next).
      peer->replied = true;
      held_watch_ = std::move(stop_watch.peer);
    }
  }

  ~H1Session() {
    *alive_ = false;
    connection_->on_drain = nullptr;
    end_held_watch();
  }

 private:
  // Notices a client that closes its connection (or resets it) while its
  // request is worked on: in the handler or while the reply is streamed.
  struct PeerWatch {
    bool gone = false;
    bool done = false;
    bool replied = false;  // a close from here on is no longer the request's
    bool replying = false;   // the reply's first bytes are on their way
    bool streaming = false;  // ... and its body is streamed
    bool read_closed = false;  // the client sent its end of stream
    bool http11 = true;     // the request may get an interim (1xx) answer
    char peeked = 0;
    asio::cancellation_signal cancel;  // ends the wait
    void stop() {
      if (done) return;
      done = true;
      cancel.emit(asio::cancellation_type::all);
    }
  };

  // Ends the watch however the request's handling ends (exceptions included),
  // before the socket it watches can go away.
  struct StopWatch {
    std::shared_ptr<PeerWatch> peer;
    ~StopWatch() {
      if (peer) peer->stop();
    }
  };

  // The watch is a one-byte peek rather than a readiness wait: the socket's
  // last read drained it, so the peek is queued on the edge-triggered
  // registration as it stands, with no system call to re-arm it.
  //
  // It starts when the handler first waits (usually on its outbound call),
  // not before: its first look at the socket is then off the request's path.
  // A client gone before that is noticed by that first look all the same.
  // The watch ends before the session does, so a watch that has not ended
  // finds the session alive.
  void watch_peer(const std::shared_ptr<PeerWatch>& peer) {
    if (buffer_.size() > 0) {  // a pipelined request is already waiting
      peer->done = true;
      return;
    }
    asio::post(stream_.get_executor(), [this, peer] {
      if (!peer->done) start_watch(peer);
    });
  }

  void start_watch(const std::shared_ptr<PeerWatch>& peer) {
    stream_.socket().async_receive(
        asio::buffer(&peer->peeked, 1), tcp::socket::message_peek,
        asio::bind_cancellation_slot(peer->cancel.slot(), [this, peer, alive = alive_](boost::system::error_code ec,
                                                                                       std::size_t) {
          if (ec == asio::error::operation_aborted) return;
          if (ec == asio::error::eof) peer->read_closed = true;
          if (peer->done) {
            // The peek saw the end of stream, but its news came after the
            // reply was written and the next read queued. Having seen the
            // end, the socket wakes no read any more: that read would wait
            // for the keep-alive limit.
            if (ec == asio::error::eof && *alive && waiting_) close();
            return;
          }
          // An end of stream before the reply began may be a client that
          // only shut its sending side and waits for the answer; while a
          // whole reply is written, the write itself tells whether it is read.
          if (ec == asio::error::eof && !peer->replied) {
            if (!peer->replying && peer->http11) return probe_closed_peer(peer);
            if (peer->replying && !peer->streaming) {
              peer->done = true;
              return;
            }
          }
          peer->done = true;
          // Data is the next request (pipelined); end of stream or any
          // failure means the client is gone, unless its reply was written.
          if (ec && !peer->replied) mark_gone(*peer);
        }));
  }

  // After the reply to a client that has sent its end of stream: nothing is
  // left to read but what it may have sent after the request (read without
  // waiting, so that the close does not reset the connection), then close.
  void close_after_end_of_stream() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, kReadChunk> sink;
    for (int i = 0; i < 64; ++i) {
      if (::recv(stream_.socket().native_handle(), sink.data(), sink.size(), MSG_DONTWAIT) <= 0) break;
    }
    close();
  }

  void mark_gone(PeerWatch& peer) {
    peer.gone = true;
    cancel_->emit(asio::cancellation_type::terminal);
  }

  // A client that closed its connection and one that shut only its sending
  // side look alike until something is sent: an interim answer (which an
  // HTTP/1.1 client skips) makes the peer's stack reset a closed connection,
  // and that reset is what the wait below sees.
  void probe_closed_peer(const std::shared_ptr<PeerWatch>& peer) {
    static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
    const auto sent = ::send(stream_.socket().native_handle(), kProbe.data(), kProbe.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(kProbe.size())) {
      peer->done = true;
      return mark_gone(*peer);
    }
    wait_for_reset(peer);
  }

  void wait_for_reset(const std::shared_ptr<PeerWatch>& peer) {
    stream_.socket().async_wait(
        tcp::socket::wait_error,
        asio::bind_cancellation_slot(peer->cancel.slot(), [this, peer](boost::system::error_code ec) {
          if (ec == asio::error::operation_aborted || peer->done) return;
          if (!ec && peer_still_listening()) return wait_for_reset(peer);
          peer->done = true;
          if (!peer->replied) mark_gone(*peer);
        }));
  }

  // The connection is still half open: the peer may read what is sent.
  bool peer_still_listening() {
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    return info.tcpi_state == TCP_CLOSE_WAIT;
  }

  // Reads the start of the next request. Started while the last request's
  // watch still waits, the read queues behind it instead of first trying the
  // socket, which the client has usually not written to yet; the watch then
  // ends, and the read alone waits for the bytes. That saves a system call
  // per request on a kept-alive connection.
  awaitable<std::tuple<boost::system::error_code, std::size_t>> read_next() {
    return asio::async_initiate<decltype(use_tuple), void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          stream_.socket().async_read_some(buffer_.prepare(kReadChunk), std::move(handler));
          end_held_watch();
        },
        use_tuple);
  }

  void end_held_watch() {
    if (!held_watch_) return;
    held_watch_->stop();
    held_watch_.reset();
  }

  // Feeds the buffered bytes to the parser until its head (or, with `whole`,
  // the message) is complete or the bytes run out; needing more is no error.
  // A partial head is left in the buffer: the parser takes it whole again
  // once more bytes came.
  boost::system::error_code parse_buffered(RequestParser& parser, bool whole) {
    boost::system::error_code ec;
    while (!(whole ? parser.is_done() : parser.is_header_done()) && buffer_.size() > 0) {
      const auto used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
    return ec;
  }

  static bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }

  static bool is_h2c_upgrade(const Request& request) {
    const auto* upgrade = request.header("upgrade");
    const auto* connection = request.header("connection");
    return upgrade && connection && request.header("http2-settings") && has_token(*upgrade, "h2c") &&
           has_token(*connection, "upgrade") && has_token(*connection, "http2-settings");
  }

  void append_head(const Response& response, bool keep_alive) {
    head_.clear();
    append_status_line(head_, response.status);
    for (const auto& h : response.headers) {
      if (is_framing_header(h.name)) continue;
      head_ += h.name;
      head_ += ": ";
      head_ += h.value;
      head_ += "\r\n";
    }
    if (!keep_alive) head_ += "connection: close\r\n";
  }

  awaitable<bool> write_whole(const Response& response, bool keep_alive, bool head) {
    append_head(response, keep_alive);
    head_ += "content-length: ";
    head_ += std::to_string(response.body.size());
    head_ += "\r\n\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                              head ? asio::const_buffer() : asio::buffer(response.body)};
    auto [ec, n] = co_await write_all(stream_.socket(), buffers);
    co_return !ec;
  }

  // Chunked body, each chunk written as soon as the stream yields it; the next
  // chunk is asked for only after the previous write completed. A failing
  // stream ends the response without the terminating chunk.
  awaitable<bool> write_streamed(Response& response, bool keep_alive, bool head, const PeerWatch& peer) {
    append_head(response, keep_alive);
    head_ += head ? "\r\n" : "transfer-encoding: chunked\r\n\r\n";
    auto [head_ec, head_n] = co_await write_all(stream_.socket(), asio::buffer(head_));
    if (head_ec || head) {
      response.stream.reset();
      co_return !head_ec && head;
    }
    // A stream may stay open for minutes: it holds no read buffer meanwhile.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    bool ok = false;
    for (;;) {
      if (peer.gone) break;
      StreamItem item = co_await response.stream->next();
      if (peer.gone || !item.ok()) break;
      if (!item->has_value()) {
        static constexpr std::string_view kLast = "0\r\n\r\n";
        auto [ec, n] = co_await write_all(stream_.socket(), asio::buffer(kLast));
        ok = !ec;
        break;
      }
      const std::string& chunk = **item;
      if (chunk.empty()) continue;
      char size_line[24];
      auto [end, err] = std::to_chars(size_line, size_line + 16, chunk.size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      std::array<asio::const_buffer, 3> buffers{asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
                                                asio::buffer(chunk), asio::buffer("\r\n", 2)};
      auto [ec, n] = co_await write_all(stream_.socket(), buffers);
      if (ec) break;
    }
    // Drop the source first: this is what aborts an upstream transfer.
    response.stream.reset();
    co_return ok;
  }

  // After a reply that ends the connection, stop sending but keep reading
  // for a moment so the client receives the reply rather than a reset.
  awaitable<void> lingering_close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return close();
    stream_.expires_after(std::chrono::seconds(1));
    std::array<char, kReadChunk> sink;
    std::size_t drained = 0;
    while (drained < 2 * context_->options.max_body_bytes) {
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
      drained += n;
    }
    close();
  }

  awaitable<void> reject(int status, std::string_view text = {}, bool retry_later = false) {
    head_.clear();
    append_status_line(head_, status);
    if (!text.empty()) head_ += "content-type: text/plain; charset=utf-8\r\n";
    if (retry_later) {
      head_ += "retry-after: ";
      head_ += kBodyRetryAfterSecs;
      head_ += "\r\n";
    }
    head_ += "content-length: ";
    head_ += std::to_string(text.size());
    head_ += "\r\nconnection: close\r\n\r\n";
    head_ += text;
    stream_.expires_after(std::chrono::seconds(5));
    co_await asio::async_write(stream_, asio::buffer(head_), use_tuple);
    co_await lingering_close();
  }

  void close() {
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  ContextPtr context_;
  beast::flat_buffer buffer_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
  ConnectionPtr connection_;
  bool waiting_ = false;  // for the next request, with none of it read
  // False once the session is gone: for a watch's news that comes after the watch ended.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string head_;  // reused for every reply head
  std::shared_ptr<PeerWatch> held_watch_;  // the last request's, until the next read starts
  IdleDeadline idle_;  // declared after stream_, which it watches
  BodyDeadline body_deadline_;
};

}  // namespace

awaitable<void> serve_h1(beast::tcp_stream stream, ContextPtr context, beast::flat_buffer buffer,
                         std::shared_ptr<asio::cancellation_signal> cancel, ConnectionPtr connection) {
  H1Session session(std::move(stream), std::move(context), std::move(buffer), std::move(cancel),
                    std::move(connection));
  co_await session.run();
}

}  // namespace kestrane::http::detail

