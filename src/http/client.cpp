// The outbound client: libcurl's multi_socket interface driven by Asio, all
// curl calls on one strand, with streamed bodies under back-pressure.
#include "http/client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "error/io_error.hpp"

namespace kestrane::http {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Body bytes held for a consumer that has not asked for them yet; beyond this
// the transfer is paused until the consumer catches up.
constexpr std::size_t kBufferHighWater = 64 * 1024;
// Finished easy handles kept for reuse.
constexpr std::size_t kIdleEasyHandles = 64;
// Connections kept open for reuse across all hosts.
constexpr long kMaxCachedConnections = 256;

using HeadersResult = Result<ClientResponse, ClientError>;
using AllResult = Result<std::string, ClientError>;

// An operation waiting for a result, with the executor it must resume on.
template <class Signature>
struct Waiter {
  asio::any_io_executor executor;
  asio::any_completion_handler<Signature> handler;

  Waiter() = default;
  template <class Handler>
    requires(!std::is_same_v<std::decay_t<Handler>, Waiter>)
  explicit Waiter(Handler&& h)
      : executor(asio::get_associated_executor(h)), handler(std::forward<Handler>(h)) {}
  // Boost 1.81's any_completion_handler move assignment recurses endlessly;
  // moves go through its move constructor and swap instead.
  Waiter(Waiter&& other) noexcept
      : executor(std::move(other.executor)), handler(std::move(other.handler)) {}
  Waiter& operator=(Waiter&& other) noexcept {
    executor = std::move(other.executor);
    asio::any_completion_handler<Signature> taken(std::move(other.handler));
    handler.swap(taken);
    return *this;
  }
  explicit operator bool() const { return static_cast<bool>(handler); }
};

// A result bound to the operation it completes, ready to run on that
// operation's executor.
struct Completion {
  virtual ~Completion() = default;
  virtual void run() = 0;
};

// Completions produced while an I/O event is processed. They are delivered
// when the event's curl calls have returned, by dispatch: the waiting
// coroutine may then resume on this thread without a hop through the queue.
struct CompletionBatch {
  std::vector<std::pair<asio::any_io_executor, std::unique_ptr<Completion>>> items;
};
thread_local CompletionBatch* current_batch = nullptr;

class BatchScope {
 public:
  BatchScope() : previous_(current_batch) { current_batch = &batch_; }
  ~BatchScope() {
    current_batch = previous_;  // completions made by what runs below are posted again
    for (auto& [executor, completion] : batch_.items)
      asio::dispatch(executor, [c = std::move(completion)] { c->run(); });
  }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

 private:
  CompletionBatch batch_;
  CompletionBatch* previous_;
};

// g++ 12 reports a moved Result<ClientResponse> as maybe uninitialized here (a
// known false positive with std::variant members).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Delivers a result to a waiting operation on its own executor, never inline:
// the caller is often inside a curl callback, where re-entering curl is
// forbidden, or inside the operation's own initiation.
template <class Signature, class Value>
void complete(Waiter<Signature>& waiter, Value value) {
  struct Bound final : Completion {
    Bound(asio::any_completion_handler<Signature> h, Value v) : handler(std::move(h)), value(std::move(v)) {}
    void run() override {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(value));
    }
    asio::any_completion_handler<Signature> handler;
    Value value;
  };
  auto bound = std::make_unique<Bound>(std::move(waiter.handler), std::move(value));
  asio::any_io_executor executor = std::move(waiter.executor);
  if (current_batch) {
    current_batch->items.emplace_back(std::move(executor), std::move(bound));
    return;
  }
  asio::post(executor, [b = std::move(bound)] { b->run(); });
}
#pragma GCC diagnostic pop

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::shared_ptr<const ErrorSource> text(std::string kind, std::string message,
                                        std::shared_ptr<const ErrorSource> cause = nullptr) {
  return std::make_shared<TextCause>(std::move(kind), std::move(message), std::move(cause));
}

}  // namespace

class CurlEngine;

// One request in flight. Touched only on the engine's strand.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  int status = 0;
  Headers headers;
  bool headers_done = false;

  std::string buffered;     // body bytes not handed out yet
  bool paused = false;      // the write callback asked curl to pause
  bool collect_all = false; // a read_all() is waiting: keep everything, never pause
  bool done = false;        // curl finished (successfully or not)
  std::optional<ClientError> failure;

  Waiter<void(HeadersResult)> on_headers;
  Waiter<void(StreamItem)> on_chunk;
  Waiter<void(AllResult)> on_all;

  std::weak_ptr<CurlEngine> engine;
};

// Owns the multi handle, its timer and the descriptors curl asks us to watch.
class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  CurlEngine(asio::any_io_executor executor, ClientOptions options)
      : strand_(asio::make_strand(executor)), options_(options), timer_(strand_) {}

  ~CurlEngine() {
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      release_easy(*transfer, false);
    }
    active_.clear();
    for (CURL* e : idle_easies_) curl_easy_cleanup(e);
    if (multi_) curl_multi_cleanup(multi_);  // may still call the socket callback
    for (auto& [fd, w] : watches_) {
      if (w->owned) continue;  // closed by its descriptor
      w->descriptor.release();
    }
  }

  std::optional<std::string> init() {
    multi_ = curl_multi_init();
    if (!multi_) return "failed to initialise the transfer engine";
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    return std::nullopt;
  }

  const asio::any_io_executor& executor() const { return strand_; }

  // Starts a transfer; `transfer->on_headers` is completed when the response
  // headers arrive or the request fails.
  void start(std::shared_ptr<Transfer> transfer, std::optional<std::chrono::milliseconds> timeout,
             Headers extra) {
    Transfer& t = *transfer;
    t.engine = weak_from_this();
    if (!idle_easies_.empty()) {
      t.easy = idle_easies_.back();
      idle_easies_.pop_back();
    } else {
      t.easy = curl_easy_init();
    }
    if (!t.easy) {
      fail_before_start(t, "failed to create a transfer");
      return;
    }
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    const auto total = timeout.value_or(options_.total_timeout);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_close.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlEngine::header_callback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlEngine::write_callback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlEngine::open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

    t.header_list = curl_slist_append(nullptr, "content-type: application/json");
    // No "Expect: 100-continue" round trip before larger bodies.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    for (const auto& h : extra) {
      if (lower(h.name) == "content-type") continue;
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    active_.emplace(e, std::move(transfer));
    if (CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) {
      auto node = active_.extract(e);
      release_easy(*node.mapped(), false);
      fail_before_start(*node.mapped(), curl_multi_strerror(rc));
    }
  }

  // The response body stream was dropped: stop the transfer now (this closes
  // its connection when the body was not complete).
  void abandon(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    t.on_chunk = {};
    t.on_all = {};
    if (t.done || !t.easy) return;
    auto it = active_.find(t.easy);
    if (it == active_.end()) return;
    auto keep = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, t.easy);
    release_easy(t, false);
    t.done = true;
  }

  // Cancellation of a post() still waiting for headers.
  void cancel_headers(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    if (!t.on_headers) return;
    abandon(transfer);
    complete(t.on_headers,
             HeadersResult(ClientError(ClientError::Kind::Other,
                                       "error sending request for url (" + t.url + ")",
                                       text("Cancelled", "operation was canceled"))));
  }

  // Cancellation of a pending next() or read_all(): the transfer is
  // abandoned (its connection closed) and the waiting operation fails.
  void cancel_body(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    Waiter<void(StreamItem)> chunk_waiter(std::move(t.on_chunk));
    Waiter<void(AllResult)> all_waiter(std::move(t.on_all));
    if (!chunk_waiter && !all_waiter) return;
    abandon(transfer);
    ClientError cancelled(ClientError::Kind::Other, "error decoding response body",
                          text("Cancelled", "operation was canceled"));
    if (chunk_waiter) complete(chunk_waiter, StreamItem(cancelled));
    if (all_waiter) complete(all_waiter, AllResult(cancelled));
  }

  void next(const std::shared_ptr<Transfer>& transfer,
            Waiter<void(StreamItem)> handler) {
    Transfer& t = *transfer;
    t.on_chunk = std::move(handler);
    if (!t.buffered.empty()) {
      std::string chunk;
      chunk.swap(t.buffered);
      complete(t.on_chunk, StreamItem(std::optional<std::string>(std::move(chunk))));
      resume(t);
      return;
    }
    if (t.done) {
      if (t.failure)
        complete(t.on_chunk, StreamItem(*t.failure));
      else
        complete(t.on_chunk, StreamItem(std::optional<std::string>()));
      return;
    }
    resume(t);  // wait for the write callback or the end
  }

  void read_all(const std::shared_ptr<Transfer>& transfer,
                Waiter<void(AllResult)> handler) {
    Transfer& t = *transfer;
    t.on_all = std::move(handler);
    t.collect_all = true;
    if (t.done) {
      finish_all(t);
      return;
    }
    resume(t);
  }

 private:
  // One direction (read or write) of a watched socket.
  struct Interest {
    bool pending = false;  // an async_wait is queued
  };

  struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    int what = 0;  // CURL_POLL_IN / OUT / INOUT, 0 once removed
    bool owned = false;  // opened by open_socket, closed by close_socket
    Interest read;
    Interest write;
  };

  void fail_before_start(Transfer& t, std::string reason) {
    complete(t.on_headers,
             HeadersResult(ClientError(ClientError::Kind::Other,
                                       "error sending request for url (" + t.url + ")",
                                       text("Curl", std::move(reason)))));
  }

  void resume(Transfer& t) {
    if (!t.paused || t.done || !t.easy) return;
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may call the write callback at once
  }

  void release_easy(Transfer& t, bool reusable) {
    if (t.header_list) {
      curl_slist_free_all(t.header_list);
      t.header_list = nullptr;
    }
    if (!t.easy) return;
    if (reusable && idle_easies_.size() < kIdleEasyHandles) {
      curl_easy_reset(t.easy);
      idle_easies_.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }

  void finish_all(Transfer& t) {
    if (t.failure)
      complete(t.on_all, AllResult(*t.failure));
    else
      complete(t.on_all, AllResult(std::move(t.buffered)));
  }

  // --- curl callbacks (always inside a curl call on the strand) ---

  static size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (t.headers_done) return n;  // trailers
    if (line.starts_with("HTTP/")) {
      t.headers.clear();
      auto sp = line.find(' ');
      t.status = 0;
      if (sp != std::string_view::npos)
        for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
          t.status = t.status * 10 + (line[i] - '0');
      return n;
    }
    if (trim(line).empty()) {
      if (t.status >= 100 && t.status < 200) return n;  // an interim response
      t.headers_done = true;
      if (auto engine = t.engine.lock()) engine->headers_arrived(t);
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t.headers.push_back({lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    return n;
  }

  static size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.collect_all) {
      t.buffered.append(data, n);
      return n;
    }
    if (t.on_chunk && t.buffered.empty()) {
      complete(t.on_chunk, StreamItem(std::optional<std::string>(std::string(data, n))));
      return n;
    }
    if (t.buffered.size() >= kBufferHighWater) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again on resume
    }
    t.buffered.append(data, n);
    return n;
  }

  // Headers are handed out after the curl call that produced them returns:
  // a small response has usually been received whole by then, and is handed
  // out complete, without further trips through the engine.
  void headers_arrived(Transfer& t) {
    auto it = active_.find(t.easy);
    if (it != active_.end()) arrived_.push_back(it->second);
  }

  void deliver_headers() {
    for (auto& transfer : arrived_) {
      Transfer& t = *transfer;
      if (!t.on_headers) continue;
      ClientResponse response;
      response.status = t.status;
      response.headers = std::move(t.headers);
      response.body = t.done ? make_finished_body(t) : make_body(transfer);
      complete(t.on_headers, HeadersResult(std::move(response)));
    }
    arrived_.clear();
  }

  std::unique_ptr<BodyStream> make_body(const std::shared_ptr<Transfer>& transfer);
  static std::unique_ptr<BodyStream> make_finished_body(Transfer& t);

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* user, void*) {
    static_cast<CurlEngine*>(user)->watch(fd, what);
    return 0;
  }

  static int timer_callback(CURLM*, long timeout_ms, void* user) {
    static_cast<CurlEngine*>(user)->set_timer(timeout_ms);
    return 0;
  }

  // socket_action must not be called from inside this callback, so even a
  // zero time-out goes through the event loop. A wake-up earlier than curl
  // asked for is harmless (curl then sets the time-out again), which lets a
  // pending earlier deadline stand instead of re-arming the timer each time.
  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      if (timer_armed_) timer_.cancel();
      timer_armed_ = false;
      return;
    }
    if (timeout_ms == 0) {
      if (immediate_posted_) return;
      immediate_posted_ = true;
      asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->immediate_posted_ = false;
          self->on_action(CURL_SOCKET_TIMEOUT, 0);
        }
      });
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (timer_armed_ && timer_deadline_ <= deadline) return;
    timer_armed_ = true;
    timer_deadline_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->timer_armed_ = false;
        self->on_action(CURL_SOCKET_TIMEOUT, 0);
      }
    });
  }

  // Connection sockets are opened and closed through these callbacks, so a
  // pooled connection stays registered with the reactor between transfers.
  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& self = *static_cast<CurlEngine*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto w = std::make_shared<Watch>(self.strand_);
    boost::system::error_code ec;
    w->descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    w->owned = true;
    self.watches_[fd] = std::move(w);
    return fd;
  }

  static int close_socket(void* user, curl_socket_t fd) {
    auto& self = *static_cast<CurlEngine*>(user);
    auto it = self.watches_.find(fd);
    if (it == self.watches_.end() || !it->second->owned) return ::close(fd);
    it->second->what = 0;
    boost::system::error_code ec;
    it->second->descriptor.close(ec);  // cancels pending waits
    self.watches_.erase(it);
    return ec ? -1 : 0;
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      auto it = watches_.find(fd);
      if (it == watches_.end()) return;
      it->second->what = 0;
      if (it->second->owned) return;  // stays registered until close_socket
      it->second->descriptor.release();  // curl owns and closes this one (resolver wake-up pipe)
      watches_.erase(it);
      return;
    }
    auto& w = watches_[fd];
    if (!w) {
      w = std::make_shared<Watch>(strand_);
      boost::system::error_code ec;
      w->descriptor.assign(fd, ec);
      if (ec) {
        watches_.erase(fd);
        return;
      }
    }
    w->what = what;
    arm(fd, w);
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    if (w->what & CURL_POLL_IN) arm_one(fd, w, w->read, CURL_POLL_IN);
    if (w->what & CURL_POLL_OUT) arm_one(fd, w, w->write, CURL_POLL_OUT);
  }

  // Asio re-arms the (edge-triggered) registration whenever a wait is queued,
  // so a socket that is already ready wakes the wait at once.
  void arm_one(curl_socket_t fd, const std::shared_ptr<Watch>& w, Interest& interest, int flag) {
    if (interest.pending) return;
    interest.pending = true;
    const auto type = flag == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                           : asio::posix::descriptor_base::wait_write;
    w->descriptor.async_wait(type, [weak = weak_from_this(), w, fd, flag](boost::system::error_code ec) {
      Interest& i = flag == CURL_POLL_IN ? w->read : w->write;
      i.pending = false;
      if (ec || !(w->what & flag)) return;
      if (auto self = weak.lock()) self->on_ready(fd, w, flag == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    });
  }

  void on_ready(curl_socket_t fd, const std::shared_ptr<Watch>& w, int event) {
    on_action(fd, event);
    auto it = watches_.find(fd);
    if (it != watches_.end() && it->second == w) arm(fd, w);
  }

  void on_action(curl_socket_t fd, int events) {
    BatchScope batch;  // delivers the completions after the curl calls below
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    drain_messages();
    deliver_headers();
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) {
        curl_multi_remove_handle(multi_, easy);
        continue;
      }
      auto transfer = std::move(it->second);
      active_.erase(it);
      Transfer& t = *transfer;
      std::optional<ClientError> failure;
      if (code != CURLE_OK) failure = classify(t, code);
      curl_multi_remove_handle(multi_, easy);
      release_easy(t, code == CURLE_OK);
      t.done = true;
      t.failure = failure;
      if (t.headers_done && t.on_headers) continue;  // handed out complete by deliver_headers()
      if (!t.headers_done) {
        if (!failure) {
          // A response without a header block end (HTTP/0.9 style) cannot be relayed.
          failure = ClientError(ClientError::Kind::Decode, "error sending request for url (" + t.url + ")",
                                text("Parse", "invalid HTTP response"));
        }
        t.failure = failure;
        if (t.on_headers) complete(t.on_headers, HeadersResult(*failure));
        continue;
      }
      if (t.on_all) {
        finish_all(t);
      } else if (t.on_chunk && t.buffered.empty()) {
        if (t.failure)
          complete(t.on_chunk, StreamItem(*t.failure));
        else
          complete(t.on_chunk, StreamItem(std::optional<std::string>()));
      }
    }
  }

  // Turns a curl failure into the client's error with its cause chain.
  static ClientError classify(Transfer& t, CURLcode code) {
    long os_errno = 0;
    curl_off_t connect_time = 0;
    if (t.easy) {
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
      curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    }
    const std::string detail = t.error_buffer[0] ? std::string(t.error_buffer) : curl_easy_strerror(code);
    std::shared_ptr<const ErrorSource> os;
    if (os_errno != 0)
      os = std::make_shared<IoError>(std::error_code(static_cast<int>(os_errno), std::system_category()));
    const std::string sending = "error sending request for url (" + t.url + ")";
    const std::string decoding = "error decoding response body";
    using Kind = ClientError::Kind;

    if (t.headers_done) {
      if (code == CURLE_OPERATION_TIMEDOUT)
        return ClientError(Kind::Timeout, decoding, text("TimedOut", "operation timed out"));
      auto cause = text("Body", code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR
                                    ? "connection closed before message completed"
                                    : detail,
                        os);
      return ClientError(Kind::Decode, decoding, std::move(cause));
    }

    switch (code) {
      case CURLE_COULDNT_CONNECT:
        return ClientError(Kind::Connect, sending,
                           text("ConnectError", "tcp connect error", os ? os : text("Os", detail)));
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return ClientError(Kind::Connect, sending, text("ConnectError", "dns error", text("Resolve", detail)));
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ENGINE_INITFAILED:
        return ClientError(Kind::Connect, sending, text("ConnectError", "tls handshake error", text("Tls", detail)));
      case CURLE_OPERATION_TIMEDOUT: {
        ClientError e(Kind::Timeout, sending, text("TimedOut", "operation timed out"));
        if (connect_time == 0) e.set_connect_phase();
        return e;
      }
      case CURLE_SEND_ERROR:
      case CURLE_READ_ERROR:
        return ClientError(Kind::RequestBody, sending, text("Body", detail, os));
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return ClientError(Kind::Decode, sending, text("Parse", detail));
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
        return ClientError(Kind::Other, sending,
                           text("Connection", "connection closed before message completed", os));
      default:
        return ClientError(Kind::Other, sending, text("Curl", detail));
    }
  }

  asio::any_io_executor strand_;
  ClientOptions options_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_deadline_;
  bool immediate_posted_ = false;
  std::vector<std::shared_ptr<Transfer>> arrived_;  // headers received, not handed out yet
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<CURL*> idle_easies_;
};

namespace {

// The response body of a transfer; dropping it aborts the transfer.
class CurlBody final : public BodyStream {
 public:
  CurlBody(std::shared_ptr<CurlEngine> engine, std::shared_ptr<Transfer> transfer)
      : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

  ~CurlBody() override {
    // Posted, never run inline: this may be reached from inside a curl callback.
    auto executor = engine_->executor();
    asio::post(executor, [engine = std::move(engine_), transfer = std::move(transfer_)] { engine->abandon(transfer); });
  }

  awaitable<StreamItem> next() override {
    return asio::async_initiate<decltype(asio::use_awaitable), void(StreamItem)>(
        [this](auto handler) {
          Waiter<void(StreamItem)> erased(std::move(handler));
          cancel_on_slot(erased.handler);
          asio::dispatch(engine_->executor(), [engine = engine_, transfer = transfer_,
                                               erased = std::move(erased)]() mutable {
            engine->next(transfer, std::move(erased));
          });
        },
        asio::use_awaitable);
  }

  awaitable<AllResult> read_all() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(AllResult)>(
        [this](auto handler) {
          Waiter<void(AllResult)> erased(std::move(handler));
          cancel_on_slot(erased.handler);
          asio::dispatch(engine_->executor(), [engine = engine_, transfer = transfer_,
                                               erased = std::move(erased)]() mutable {
            engine->read_all(transfer, std::move(erased));
          });
        },
        asio::use_awaitable);
  }

 private:
  // On the erased handler's own slot: wrapping a handler replaces whatever
  // was assigned to its slot before.
  template <class Handler>
  void cancel_on_slot(Handler& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([engine = engine_, weak = std::weak_ptr<Transfer>(transfer_)](asio::cancellation_type) {
      asio::dispatch(engine->executor(), [engine, weak] {
        if (auto t = weak.lock()) engine->cancel_body(t);
      });
    });
  }

  std::shared_ptr<CurlEngine> engine_;
  std::shared_ptr<Transfer> transfer_;
};

// The body of a transfer that had already ended when its headers were handed
// out: no engine behind it any more.
class FinishedBody final : public BodyStream {
 public:
  FinishedBody(std::string body, std::optional<ClientError> failure)
      : body_(std::move(body)), failure_(std::move(failure)) {}

  awaitable<StreamItem> next() override {
    if (!body_.empty()) co_return std::optional<std::string>(std::exchange(body_, {}));
    if (failure_) co_return *failure_;
    co_return std::optional<std::string>();
  }

  Result<std::string, ClientError> take_all() {
    if (failure_) return *failure_;
    return std::exchange(body_, {});
  }

 private:
  std::string body_;
  std::optional<ClientError> failure_;
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(std::shared_ptr<CurlEngine> engine) : engine_(std::move(engine)) {}

  // Not a coroutine: the initiation runs when the caller awaits the result.
  awaitable<Result<ClientResponse, ClientError>> post(ClientRequest request) override {
    auto transfer = std::make_shared<Transfer>();
    transfer->url = std::move(request.url);
    transfer->body = std::move(request.body);
    return asio::async_initiate<decltype(asio::use_awaitable), void(HeadersResult)>(
        [engine = engine_, transfer, timeout = request.timeout,
         headers = std::move(request.headers)](auto handler) mutable {
          // The erased handler puts its own cancellation state on the slot:
          // the cancellation handler goes on that one, after wrapping.
          transfer->on_headers = Waiter<void(HeadersResult)>(std::move(handler));
          auto slot = asio::get_associated_cancellation_slot(transfer->on_headers.handler);
          if (slot.is_connected()) {
            slot.assign([engine, weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
              asio::dispatch(engine->executor(), [engine, weak] {
                if (auto t = weak.lock()) engine->cancel_headers(t);
              });
            });
          }
          asio::dispatch(engine->executor(),
                         [engine, transfer = std::move(transfer), timeout, headers = std::move(headers)]() mutable {
                           engine->start(std::move(transfer), timeout, std::move(headers));
                         });
        },
        asio::use_awaitable);
  }

 private:
  std::shared_ptr<CurlEngine> engine_;
};

}  // namespace

std::unique_ptr<BodyStream> CurlEngine::make_body(const std::shared_ptr<Transfer>& transfer) {
  return std::make_unique<CurlBody>(shared_from_this(), transfer);
}

std::unique_ptr<BodyStream> CurlEngine::make_finished_body(Transfer& t) {
  return std::make_unique<FinishedBody>(std::move(t.buffered), t.failure);
}

awaitable<Result<std::string, ClientError>> ClientResponse::read_all() {
  if (!body) co_return std::string();
  if (auto* finished = dynamic_cast<FinishedBody*>(body.get())) co_return finished->take_all();
  if (auto* curl_body = dynamic_cast<CurlBody*>(body.get())) co_return co_await curl_body->read_all();
  std::string all;
  for (;;) {
    StreamItem item = co_await body->next();
    if (!item) co_return std::move(item).error();
    if (!item.value()) co_return all;
    all += *item.value();
  }
}

Result<std::shared_ptr<Client>, std::string> Client::create(asio::any_io_executor executor,
                                                            ClientOptions options) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::string(curl_easy_strerror(global));
  auto engine = std::make_shared<CurlEngine>(std::move(executor), options);
  if (auto failure = engine->init()) return *failure;
  return std::shared_ptr<Client>(std::make_shared<CurlClient>(std::move(engine)));
}

}  // namespace kestrane::http

