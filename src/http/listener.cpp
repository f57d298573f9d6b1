// The listening side: accept loop, protocol sniffing, HTTP/1.1 sessions on
// Beast and cleartext HTTP/2 sessions (prior knowledge or h2c upgrade) on nghttp2.
#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "error/io_error.hpp"
#include "http/client.hpp"
#include "log/log.hpp"

namespace kestrane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;

// Note on g++ 12: a coroutine call whose arguments are class-type temporaries
// must not be the operand of co_await (the temporaries get destroyed twice);
// such calls are made first and their awaitable awaited afterwards.

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using HandlerPtr = std::shared_ptr<const Handler>;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// True when a comma-separated header value lists `token` (ASCII case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Headers that belong to one hop and are set by the transport itself.
bool is_framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
         iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "upgrade") ||
         iequals(name, "proxy-connection");
}

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// base64url without padding, as used by the HTTP2-Settings header.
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
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

void append_status_line(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += status_text(status);
  if (out.back() >= '0' && out.back() <= '9') out += ' ';  // no known reason phrase
  out += "\r\n";
}

// ---------------------------------------------------------------------------
// HTTP/2

struct H2Stream {
  explicit H2Stream(int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), signal(ex) {}

  int32_t id;
  Request request;
  Response response;
  std::size_t body_offset = 0;  // fixed body: bytes handed to nghttp2
  std::string chunk;            // streamed body: the chunk being handed over
  std::size_t chunk_offset = 0;
  bool streamed = false;  // the body comes from response.stream
  bool ended = false;     // the body stream reached its end
  bool failed = false;    // the body stream failed; the stream is being reset
  bool deferred = false;  // the data callback returned NGHTTP2_ERR_DEFERRED
  bool closed = false;    // nghttp2 closed the stream (done, reset or connection gone)
  asio::steady_timer signal;  // wakes the body pump
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  struct Upgrade {
    std::string settings;  // decoded HTTP2-Settings payload
    Request request;       // the upgrading request, which becomes stream 1
  };

  H2Session(tcp::socket socket, HandlerPtr handler)
      : socket_(std::move(socket)), handler_(std::move(handler)), write_signal_(socket_.get_executor()) {}

  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  awaitable<void> run(std::string initial, std::optional<Upgrade> upgrade) {
    if (!start(std::move(upgrade))) co_return;
    start_ready_streams();
    if (!initial.empty() && !receive(initial.data(), initial.size())) {
      shut_down();
      co_return;
    }
    asio::co_spawn(socket_.get_executor(), writer(shared_from_this()), asio::detached);
    signal_write();
    std::array<char, kReadChunk> buffer;
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec || dead_) break;
      if (!receive(buffer.data(), n)) break;
    }
    shut_down();
  }

 private:
  bool start(std::optional<Upgrade> upgrade) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Session::on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);

    if (upgrade) {
      auto stream = std::make_shared<H2Stream>(1, socket_.get_executor());
      stream->request = std::move(upgrade->request);
      const bool head = stream->request.method == "HEAD";
      if (nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(upgrade->settings.data()),
                                   upgrade->settings.size(), head ? 1 : 0, stream.get()) != 0)
        return false;
      streams_.emplace(1, stream);
      ready_.push_back(std::move(stream));
    }
    return true;
  }

  // Feeds received bytes to nghttp2 and starts the requests that became complete.
  bool receive(const char* data, std::size_t size) {
    const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size);
    if (rv < 0) return false;
    start_ready_streams();
    signal_write();
    return true;
  }

  void start_ready_streams() {
    for (auto& stream : ready_) {
      if (stream->closed) continue;  // reset by the client before it could start
      asio::co_spawn(socket_.get_executor(), serve_stream(shared_from_this(), std::move(stream)),
                     asio::detached);
    }
    ready_.clear();
  }

  void shut_down() {
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    write_signal_.cancel();
    for (auto& [id, stream] : streams_) {
      stream->closed = true;
      stream->signal.cancel();
    }
    streams_.clear();
  }

  void signal_write() { write_signal_.cancel(); }

  // The one writer: drains nghttp2's output and keeps one write in flight.
  static awaitable<void> writer(std::shared_ptr<H2Session> self) {
    std::string out;
    while (!self->dead_) {
      out.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(self->session_, &data);
        if (n < 0) {
          self->shut_down();
          co_return;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= 64 * 1024) break;
      }
      if (out.empty()) {
        if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
          self->shut_down();
          co_return;
        }
        self->write_signal_.expires_at(asio::steady_timer::time_point::max());
        co_await self->write_signal_.async_wait(use_tuple);
        continue;
      }
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(out), use_tuple);
      if (ec) {
        self->shut_down();
        co_return;
      }
    }
  }

  static awaitable<void> serve_stream(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> stream) {
    try {
      auto pending = (*self->handler_)(std::move(stream->request));  // no temporary across co_await
      Response response = co_await std::move(pending);
      if (stream->closed || self->dead_) co_return;
      stream->response = std::move(response);
      if (!self->submit(*stream)) co_return;
      if (stream->response.stream) co_await self->pump(*stream);
    } catch (const std::exception& e) {
      log::debug("kestrane::server", "stream {} failed: {}", stream->id, e.what());
      if (!stream->closed && !self->dead_) {
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        self->signal_write();
      }
    }
  }

  bool submit(H2Stream& stream) {
    Response& r = stream.response;
    const bool head = stream.request.method == "HEAD";
    std::vector<std::string> storage;  // lower-cased names and the status/length texts
    storage.reserve(r.headers.size() + 2);
    std::vector<nghttp2_nv> nva;
    nva.reserve(r.headers.size() + 2);
    auto add = [&](std::string_view name, std::string_view value) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    storage.push_back(std::to_string(r.status));
    add(":status", storage.back());
    for (const auto& h : r.headers) {
      if (is_framing_header(h.name)) continue;
      storage.push_back(lower(h.name));
      add(storage.back(), h.value);
    }
    if (!r.stream) {
      storage.push_back(std::to_string(r.body.size()));
      add("content-length", storage.back());
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &H2Session::read_body;
    const bool no_body = head || (!r.stream && r.body.empty());
    if (head) r.stream.reset();
    stream.streamed = static_cast<bool>(r.stream);
    const int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), no_body ? nullptr : &provider);
    signal_write();
    return rv == 0;
  }

  // Pulls chunks from the response stream, one at a time: the next one is
  // asked for only after nghttp2 has taken the previous one.
  awaitable<void> pump(H2Stream& stream) {
    for (;;) {
      if (stream.closed || dead_) break;
      StreamItem item = co_await stream.response.stream->next();
      if (stream.closed || dead_) break;
      if (!item.ok()) {
        // The source failed: end the stream abruptly so the client sees a broken body.
        stream.failed = true;
        stream.response.stream.reset();
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
        signal_write();
        co_return;
      }
      if (!item->has_value()) {
        stream.ended = true;
      } else if ((*item)->empty()) {
        continue;
      } else {
        stream.chunk = std::move(**item);
        stream.chunk_offset = 0;
      }
      if (stream.deferred) {
        stream.deferred = false;
        nghttp2_session_resume_data(session_, stream.id);
      }
      signal_write();
      if (stream.ended) break;
      while (!stream.closed && !dead_ && stream.chunk_offset < stream.chunk.size()) {
        stream.signal.expires_at(asio::steady_timer::time_point::max());
        co_await stream.signal.async_wait(use_tuple);
      }
    }
    // Gone or finished: drop the source now (this aborts an upstream transfer).
    stream.response.stream.reset();
  }

  // --- nghttp2 callbacks: no sending or receiving from in here ---

  static H2Session& self_of(void* user_data) { return *static_cast<H2Session*>(user_data); }

  static H2Stream* stream_of(nghttp2_session* session, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = self_of(user_data);
    auto stream = std::make_shared<H2Stream>(frame->hd.stream_id, self.socket_.get_executor());
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    self.streams_.emplace(frame->hd.stream_id, std::move(stream));
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name_data,
                       size_t name_size, const uint8_t* value_data, size_t value_size, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
    std::string_view value(reinterpret_cast<const char*>(value_data), value_size);
    Request& r = stream->request;
    if (name == ":method") {
      r.method = value;
    } else if (name == ":path") {
      r.target = value;
      r.path = path_of(value);
    } else if (!name.empty() && name[0] != ':') {
      r.headers.push_back({std::string(name), std::string(value)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto& self = self_of(user_data);
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end() || !stream_of(session, frame->hd.stream_id)) return 0;
    self.ready_.push_back(it->second);
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t size, void*) {
    H2Stream* stream = stream_of(session, stream_id);
    if (!stream) return 0;
    Request& r = stream->request;
    if (r.body_too_large) return 0;
    if (r.body.size() + size > kMaxRequestBody) {
      r.body_too_large = true;
      std::string().swap(r.body);
      return 0;
    }
    r.body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    auto& self = self_of(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    it->second->closed = true;
    it->second->signal.cancel();  // wakes a waiting pump, which drops the body source
    self.streams_.erase(it);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<H2Stream*>(source->ptr);
    if (stream.failed) return NGHTTP2_ERR_DEFERRED;  // a reset is on its way
    if (!stream.streamed) {
      const std::string& body = stream.response.body;
      const std::size_t n = std::min(length, body.size() - stream.body_offset);
      std::memcpy(buf, body.data() + stream.body_offset, n);
      stream.body_offset += n;
      if (stream.body_offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (stream.chunk_offset < stream.chunk.size()) {
      const std::size_t n = std::min(length, stream.chunk.size() - stream.chunk_offset);
      std::memcpy(buf, stream.chunk.data() + stream.chunk_offset, n);
      stream.chunk_offset += n;
      if (stream.chunk_offset == stream.chunk.size()) {
        stream.chunk.clear();
        stream.chunk_offset = 0;
        stream.signal.cancel();  // the pump may fetch the next chunk
      }
      return static_cast<ssize_t>(n);
    }
    if (stream.ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    stream.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  tcp::socket socket_;
  HandlerPtr handler_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer write_signal_;
  bool dead_ = false;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;  // complete requests not started yet
};

awaitable<void> serve_h2(tcp::socket socket, HandlerPtr handler, std::string initial,
                         std::optional<H2Session::Upgrade> upgrade) {
  auto session = std::make_shared<H2Session>(std::move(socket), std::move(handler));
  auto running = session->run(std::move(initial), std::move(upgrade));
  co_await std::move(running);
}

// ---------------------------------------------------------------------------
// HTTP/1.1

class H1Session {
 public:
  H1Session(tcp::socket socket, HandlerPtr handler, beast::flat_buffer buffer)
      : socket_(std::move(socket)), handler_(std::move(handler)), buffer_(std::move(buffer)) {}

  awaitable<void> run() {
    for (;;) {
      // A fresh parser per message, with the body limit.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
      parser.body_limit(kMaxRequestBody);
      auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, use_tuple);
      // A content-length over the limit fails once every field has been parsed.
      const bool too_large_early = ec == bhttp::error::body_limit;
      if (ec && !too_large_early) {
        if (is_parse_error(ec)) co_await reject(ec == bhttp::error::header_limit ? 431 : 400);
        co_return;
      }
      auto& message = parser.get();
      Request request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      request.path = path_of(request.target);
      request.headers.reserve(16);
      for (const auto& field : message)
        request.headers.push_back({lower(field.name_string()), std::string(field.value())});

      bool body_complete = true;
      if (too_large_early) {
        request.body_too_large = true;
        body_complete = false;
      } else if (!parser.is_done()) {
        if (const auto* expect = request.header("expect"); expect && iequals(*expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kContinue), use_tuple);
          if (wec) co_return;
        }
        // Usually the whole body came with the header: parse it from the
        // buffer without another trip through the event loop.
        boost::system::error_code bec;
        while (!parser.is_done() && buffer_.size() > 0) {
          const auto used = parser.put(buffer_.data(), bec);
          buffer_.consume(used);
          if (bec == bhttp::error::need_more) bec = {};
          if (bec || used == 0) break;
        }
        if (!bec && !parser.is_done()) {
          auto [rec, rn] = co_await bhttp::async_read(socket_, buffer_, parser, use_tuple);
          bec = rec;
        }
        if (bec == bhttp::error::body_limit) {
          request.body_too_large = true;
          body_complete = false;
        } else if (bec) {
          request.body_error = bec.message();
          body_complete = false;
        }
      }
      if (body_complete) request.body = std::move(message.body());

      if (body_complete && is_h2c_upgrade(request)) {
        auto settings = decode_base64url(*request.header("http2-settings"));
        if (settings) {
          static constexpr std::string_view kSwitching =
              "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: h2c\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kSwitching), use_tuple);
          if (wec) co_return;
          std::string rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
          auto h2 = serve_h2(std::move(socket_), handler_, std::move(rest),
                             H2Session::Upgrade{std::move(*settings), std::move(request)});
          co_await std::move(h2);
          co_return;
        }
      }

      const bool head = message.method() == bhttp::verb::head;
      const bool keep_alive = body_complete && message.version() >= 11 && message.keep_alive();
      auto pending = (*handler_)(std::move(request));  // no temporary across co_await
      Response response = co_await std::move(pending);
      bool written = false;
      if (response.stream) {
        written = co_await write_streamed(response, keep_alive, head);
      } else {
        written = co_await write_whole(response, keep_alive, head);
      }
      if (!written) co_return;
      if (!keep_alive) {
        co_await lingering_close();
        co_return;
      }
    }
  }

 private:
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
    auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    co_return !ec;
  }

  // Chunked body, each chunk written as soon as the stream yields it; the next
  // chunk is asked for only after the previous write completed. A failing
  // stream ends the response without the terminating chunk.
  awaitable<bool> write_streamed(Response& response, bool keep_alive, bool head) {
    append_head(response, keep_alive);
    head_ += head ? "\r\n" : "transfer-encoding: chunked\r\n\r\n";
    auto [head_ec, head_n] = co_await asio::async_write(socket_, asio::buffer(head_), use_tuple);
    if (head_ec || head) {
      response.stream.reset();
      co_return !head_ec && head;
    }
    auto peer = std::make_shared<PeerWatch>();
    watch_peer(peer);
    bool ok = false;
    for (;;) {
      if (peer->gone) break;
      StreamItem item = co_await response.stream->next();
      if (peer->gone || !item.ok()) break;
      if (!item->has_value()) {
        static constexpr std::string_view kLast = "0\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kLast), use_tuple);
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
      auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
      if (ec) break;
    }
    // Drop the source first: this is what aborts an upstream transfer.
    response.stream.reset();
    peer->done = true;
    peer->cancel.emit(asio::cancellation_type::all);
    if (!ok) close();
    co_return ok;
  }

  // Notices a client that closes its connection while a streamed reply is
  // waiting for its next chunk.
  struct PeerWatch {
    bool gone = false;
    bool done = false;
    asio::cancellation_signal cancel;
  };

  void watch_peer(const std::shared_ptr<PeerWatch>& peer) {
    if (buffer_.size() > 0) return;  // a pipelined request is already waiting
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_cancellation_slot(peer->cancel.slot(), [this, peer](boost::system::error_code ec) {
                         if (ec || peer->done) return;
                         char byte;
                         const auto n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                         if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) peer->gone = true;
                       }));
  }

  // After a reply that ends the connection, stop sending but keep reading
  // for a moment so the client receives the reply rather than a reset.
  awaitable<void> lingering_close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return close();
    asio::steady_timer deadline(socket_.get_executor(), std::chrono::seconds(1));
    deadline.async_wait([this](boost::system::error_code e) {
      if (!e) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
      }
    });
    std::array<char, kReadChunk> sink;
    std::size_t drained = 0;
    while (drained < 2 * kMaxRequestBody) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
      drained += n;
    }
    deadline.cancel();
    close();
  }

  awaitable<void> reject(int status) {
    head_.clear();
    append_status_line(head_, status);
    head_ += "content-length: 0\r\nconnection: close\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(head_), use_tuple);
    co_await lingering_close();
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  HandlerPtr handler_;
  beast::flat_buffer buffer_;
  std::string head_;  // reused for every reply head
};

// Reads until the bytes either diverge from the HTTP/2 preface or complete it.
awaitable<void> serve_connection(tcp::socket socket, HandlerPtr handler) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(seen.size(), kPreface.size());
    if (seen.substr(0, n) != kPreface.substr(0, n)) break;
    if (seen.size() >= kPreface.size()) {
      auto h2 = serve_h2(std::move(socket), std::move(handler), std::string(seen), std::nullopt);
      co_await std::move(h2);
      co_return;
    }
    auto [ec, read] = co_await socket.async_read_some(buffer.prepare(kReadChunk), use_tuple);
    if (ec) co_return;
    buffer.commit(read);
  }
  H1Session session(std::move(socket), std::move(handler), std::move(buffer));
  co_await session.run();
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

class TcpListener final : public Listener {
 public:
  TcpListener(asio::any_io_executor executor, tcp::acceptor acceptor)
      : executor_(std::move(executor)), acceptor_(std::move(acceptor)) {}

  tcp::endpoint local_endpoint() const override {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
  }

  awaitable<Result<Unit>> serve(Handler handler) override {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    // Every acceptor operation runs on the acceptor's strand, as close() does.
    auto accepting = asio::co_spawn(acceptor_.get_executor(), accept_loop(std::move(shared)), asio::use_awaitable);
    co_await std::move(accepting);
    co_return Unit{};
  }

  void close() override {
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }

 private:
  awaitable<void> accept_loop(HandlerPtr handler) {
    asio::steady_timer pause(acceptor_.get_executor());
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(executor_), use_tuple);
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        if (is_transient_accept_error(ec)) continue;
        log::error("kestrane::server", "accept error: {}", IoError(ec).display());
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve_connection(std::move(socket), handler), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::debug("kestrane::server", "connection ended by an error: {}", ex.what());
        } catch (...) {
          log::debug("kestrane::server", "connection ended by an unknown error");
        }
      });
    }
  }

  asio::any_io_executor executor_;
  tcp::acceptor acceptor_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::bind(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(asio::make_strand(executor));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(IoError(ec));
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(std::move(executor), std::move(acceptor)));
}

}  // namespace kestrane::http
