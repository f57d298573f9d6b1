// Cleartext HTTP/2 sessions on nghttp2 (prior knowledge or h2c upgrade): one
// reader, one writer, a coroutine per stream, an idle limit, and a stream
// reset or a closed connection cancelling the work done for its requests.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "http/session.hpp"
#include "log/log.hpp"

namespace kestrane::http::detail {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

struct H2Stream {
  H2Stream(int32_t stream_id, const asio::any_io_executor& ex, BodyBudget* budget)
      : id(stream_id), signal(ex), body_deadline(ex), reservation(budget) {}

  int32_t id;
  Request request;
  bool complete = false;  // the whole request has arrived
  bool refused = false;   // answered by the transport (late or over-budget body); the rest is dropped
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
  // Bound to the stream's coroutine: cancels the handler and the body stream
  // when the client resets the stream or the connection goes.
  asio::cancellation_signal cancel;
  asio::steady_timer body_deadline;  // the request body must be whole by then
  BodyReservation reservation;       // the body's share of the listener's budget
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(tcp::socket socket, ContextPtr context, ConnectionPtr connection)
      : socket_(std::move(socket)),
        context_(std::move(context)),
        connection_(std::move(connection)),
        write_signal_(socket_.get_executor()),
        idle_timer_(socket_.get_executor()) {}

  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  awaitable<void> run(std::string initial, std::optional<H2Upgrade> upgrade) {
    if (!start(std::move(upgrade))) co_return;
    struct DrainHook {
      Connection& connection;
      ~DrainHook() { connection.on_drain = nullptr; }
    } hook{*connection_};
    connection_->on_drain = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->go_away();
    };
    last_active_ = asio::steady_timer::clock_type::now();
    if (context_->options.http2_idle_timeout.count() > 0)
      asio::co_spawn(socket_.get_executor(), idle_watch(shared_from_this()), asio::detached);
    start_ready_streams();
    if (!initial.empty() && !receive(initial.data(), initial.size())) {
      shut_down();
      co_return;
    }
    if (connection_->draining) go_away();
    asio::co_spawn(socket_.get_executor(), writer(shared_from_this()), asio::detached);
    signal_write();
    std::array<char, kReadChunk> buffer;
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec || dead_) break;
      last_active_ = asio::steady_timer::clock_type::now();
      if (!receive(buffer.data(), n)) break;
    }
    shut_down();
  }

 private:
  bool start(std::optional<H2Upgrade> upgrade) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Session::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Session::on_frame_send);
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
      auto stream = std::make_shared<H2Stream>(1, socket_.get_executor(), nullptr);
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

  // Refuses streams the client opens from now on; those open go on, and the
  // writer ends the session once they are closed and the GOAWAY is sent.
  void go_away() {
    if (dead_ || going_away_) return;
    going_away_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    signal_write();
  }

  // Feeds received bytes to nghttp2 and starts the requests that became complete.
  bool receive(const char* data, std::size_t size) {
    const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size);
    if (rv < 0) return false;
    for (auto& stream : over_budget_) refuse(*stream, 503);
    over_budget_.clear();
    start_ready_streams();
    signal_write();
    return true;
  }

  // Answers a stream whose body the transport will not take (408: too late,
  // 503: no room); the stream is reset after the answer so that the client
  // stops sending.
  void refuse(H2Stream& stream, int status) {
    if (stream.closed || dead_) return;
    stream.refused = true;
    stream.reservation.release();
    std::string().swap(stream.request.body);
    stream.body_deadline.cancel();
    const std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string_view name, std::string_view value) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", code);
    if (status == 503) add("retry-after", kBodyRetryAfterSecs);
    add("content-length", "0");
    // The reset follows once the answer is out (on_frame_send): sent now, it
    // would overtake it.
    nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), nullptr);
    signal_write();
  }

  // From the end of a request's header: its body must be whole in time.
  void arm_body_deadline(const std::shared_ptr<H2Stream>& stream) {
    const auto timeout = context_->options.body_timeout;
    if (timeout.count() <= 0) return;
    stream->body_deadline.expires_after(timeout);
    stream->body_deadline.async_wait([weak = weak_from_this(), stream](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || stream->complete || stream->closed) return;
      self->refuse(*stream, 408);
    });
  }

  void start_ready_streams() {
    for (auto& stream : ready_) {
      if (stream->closed) continue;  // reset by the client before it could start
      auto slot = stream->cancel.slot();
      auto serving = serve_stream(shared_from_this(), stream);
      asio::co_spawn(socket_.get_executor(), std::move(serving),
                     asio::bind_cancellation_slot(slot, [stream](std::exception_ptr) {}));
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
    idle_timer_.cancel();
    for (auto& [id, stream] : streams_) cancel_stream(stream);
    streams_.clear();
  }

  // The stream is over for the client: wake its pump and cancel its handler
  // or body stream. Emitted from the event loop, never from inside nghttp2.
  void cancel_stream(const std::shared_ptr<H2Stream>& stream) {
    stream->closed = true;
    stream->signal.cancel();
    stream->body_deadline.cancel();
    asio::post(socket_.get_executor(), [stream] { stream->cancel.emit(asio::cancellation_type::terminal); });
  }

  // Closes the connection (GOAWAY first) once it has had no open stream and
  // received nothing for the idle time.
  static awaitable<void> idle_watch(std::shared_ptr<H2Session> self) {
    const auto idle = self->context_->options.http2_idle_timeout;
    auto deadline = self->last_active_ + idle;
    while (!self->dead_) {
      self->idle_timer_.expires_at(deadline);
      co_await self->idle_timer_.async_wait(use_tuple);
      if (self->dead_) co_return;
      const auto now = asio::steady_timer::clock_type::now();
      if (!self->streams_.empty()) {
        deadline = now + idle;
        continue;
      }
      deadline = self->last_active_ + idle;
      if (deadline > now) continue;
      nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
      self->signal_write();  // the writer sends the GOAWAY, then ends the session
      co_return;
    }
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
    RequestInFlight in_flight(*self->context_->connections);
    try {
      auto pending = self->context_->handler(std::move(stream->request));  // no temporary across co_await
      Response response = co_await std::move(pending);
      stream->reservation.release();
      if (stream->closed || self->dead_) co_return;
      stream->response = std::move(response);
      if (!self->submit(*stream)) co_return;
      if (stream->response.stream) co_await self->pump(*stream);
    } catch (const std::exception& e) {
      if (stream->closed || self->dead_) co_return;  // cancelled: the client went away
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
      storage.push_back(ascii_lowercase(h.name));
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
    auto stream =
        std::make_shared<H2Stream>(frame->hd.stream_id, self.socket_.get_executor(), self.context_->bodies.get());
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
    } else if (name == ":authority") {
      r.headers.push_back({"host", std::string(value)});  // what HTTP/1.1 sends as Host
    } else if (!name.empty() && name[0] != ':') {
      r.headers.push_back({std::string(name), std::string(value)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto& self = self_of(user_data);
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end() || !stream_of(session, frame->hd.stream_id)) return 0;
    const auto& stream = it->second;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        self.arm_body_deadline(stream);
      return 0;
    }
    stream->complete = true;
    stream->body_deadline.cancel();
    if (stream->refused) return 0;
    self.ready_.push_back(stream);
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t size, void* user_data) {
    H2Stream* stream = stream_of(session, stream_id);
    if (!stream) return 0;
    Request& r = stream->request;
    if (r.body_too_large || stream->refused) return 0;
    auto& self = self_of(user_data);
    if (r.body.size() + size > self.context_->options.max_body_bytes) {
      r.body_too_large = true;
      stream->reservation.release();
      std::string().swap(r.body);
      return 0;
    }
    if (!stream->reservation.take(size)) {
      // Answered once nghttp2 is done with these bytes.
      stream->refused = true;
      std::string().swap(r.body);
      auto it = self.streams_.find(stream_id);
      if (it != self.streams_.end()) self.over_budget_.push_back(it->second);
      return 0;
    }
    r.body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  // A refused stream's answer is out: the client may stop sending its body.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    H2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream && stream->refused && !stream->complete)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    auto& self = self_of(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    self.cancel_stream(it->second);  // a waiting pump drops the body source
    self.streams_.erase(it);
    if (self.streams_.empty()) self.last_active_ = asio::steady_timer::clock_type::now();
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
  ContextPtr context_;
  ConnectionPtr connection_;
  bool going_away_ = false;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer write_signal_;
  asio::steady_timer idle_timer_;
  asio::steady_timer::time_point last_active_;
  bool dead_ = false;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;  // complete requests not started yet
  std::vector<std::shared_ptr<H2Stream>> over_budget_;  // bodies refused for want of room, to be answered
};

}  // namespace

awaitable<void> serve_h2(tcp::socket socket, ContextPtr context, std::string initial,
                         std::optional<H2Upgrade> upgrade, ConnectionPtr connection) {
  auto session = std::make_shared<H2Session>(std::move(socket), std::move(context), std::move(connection));
  auto running = session->run(std::move(initial), std::move(upgrade));
  co_await std::move(running);
}

}  // namespace kestrane::http::detail
