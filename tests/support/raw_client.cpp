// Bare TCP and HTTP/2 clients for tests.
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kestrane::testing {

// A failed connect is recorded as a test failure rather than thrown, and fd_ stays -1, which makes
// later sends and reads return false.
RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  // Without this, small writes could be held back and merged, which would blur the timing a test
  // sets up.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send_all(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
    // whole test process. The kernel may take only part of the bytes, hence the loop.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

// True means the connection is still usable, not that bytes arrived: a timeout also returns true.
// Callers look at received_ to see whether it grew.
bool RawConnection::read_some(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || peer_closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;  // nothing yet
  char buffer[16 * 1024];
  const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
  // Zero is an orderly close and a negative value an error such as a reset; both end reading for
  // good.
  if (n <= 0) {
    peer_closed_ = true;
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// The predicate sees everything received since the connection opened, not just the newest bytes.
// On timeout or close it gets one last look, so an answer completed by the final read still
// counts.
bool RawConnection::read_until(const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred(received_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(50)))) return pred(received_);
  }
  return true;
}

void RawConnection::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering switched on with a zero timeout makes close send a reset and discard unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  // Marks the socket as gone, so the destructor can call close again without touching a reused
  // descriptor.
  fd_ = -1;
}

namespace {

// The result points into both strings, so they must outlive the submit call. The casts are there
// because nghttp2_nv takes non-const pointers; with no flags set, nghttp2 makes its own copies.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The session keeps this pointer for its callbacks, so the object must stay at one address.
// Nothing is read here: responses are processed only inside run_until.
RawH2Client::RawH2Client(std::uint16_t port) : connection_(port) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* user) -> int {
        auto& self = *static_cast<RawH2Client*>(user);
        // An interim 1xx status is overwritten by the final one, since both arrive under the same
        // stream id.
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
          self.status_[frame->hd.stream_id] = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) -> int {
        static_cast<RawH2Client*>(user)->data_[stream].append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, int32_t stream, uint32_t, void* user) -> int {
        // Runs for a normal end and for a reset alike; the error code is not kept, so closed_
        // alone doesn't tell them apart.
        static_cast<RawH2Client*>(user)->closed_.insert(stream);
        return 0;
      });
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  // A client has to open with SETTINGS, even an empty one; nghttp2 puts the connection preface in
  // front of it.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  flush();
}

RawH2Client::~RawH2Client() { nghttp2_session_del(session_); }

// Called by nghttp2 from within flush, as often as frame size and flow control require; offsets_
// remembers how far each stream's body has got.
ssize_t RawH2Client::read_body(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void*) {
  auto& self = *static_cast<RawH2Client*>(source->ptr);
  const std::string& body = self.bodies_[stream];
  std::size_t& offset = self.offsets_[stream];
  const std::size_t n = std::min(length, body.size() - offset);
  std::memcpy(buf, body.data() + offset, n);
  offset += n;
  if (offset == body.size()) {
    // For an unfinished 5-byte body, the first call returns 5 without the end flag and the next
    // returns deferred, which leaves the stream open on the client's side. A finished body sets
    // the flag along with its last bytes.
    if (self.unfinished_.count(stream) > 0) return n > 0 ? static_cast<ssize_t>(n) : NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

std::int32_t RawH2Client::request_unfinished(std::string method, std::string path, std::string body,
                                             std::vector<std::pair<std::string, std::string>> headers) {
  // The next stream id of a client: 1, 3, 5, ... (read before the request is submitted).
  unfinished_.insert(static_cast<std::int32_t>(nghttp2_session_get_next_stream_id(session_)));
  // The stream must be marked by now because request flushes at once, and read_body would
  // otherwise end the stream. The body must not be empty: without one, the headers themselves end
  // the stream.
  return request(std::move(method), std::move(path), std::move(body), std::move(headers));
}

std::int32_t RawH2Client::request(std::string method, std::string path, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  // HTTP/2 requires the pseudo-headers to come before all regular ones.
  std::vector<std::pair<std::string, std::string>> all{
      {":method", std::move(method)}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", std::move(path)}};
  for (auto& h : headers) all.push_back(std::move(h));
  std::vector<nghttp2_nv> nva;
  // Built only once the list is complete, since growing it could move the strings these entries
  // point into.
  for (const auto& [n, v] : all) nva.push_back(header(n, v));
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = &RawH2Client::read_body;
  const bool has_body = !body.empty();
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                 has_body ? &provider : nullptr, nullptr);
  // Submitting only queues the request, so the body can be stored under its new id as long as that
  // happens before the flush that reads it.
  if (has_body) bodies_[id] = std::move(body);
  flush();
  return id;
}

// Cancels this one stream; the connection and its other streams carry on.
void RawH2Client::reset(std::int32_t stream) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  flush();
}

bool RawH2Client::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    // The returned bytes stay valid only until the next call, so each block is sent before asking
    // for more. Zero means nothing is left to send.
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return n == 0;
    if (!connection_.send_all(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n))))
      return false;
  }
}

bool RawH2Client::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes from earlier calls have already been fed: with 300 received, feeding resumes at offset
  // 300. Bytes read from the connection outside this loop would never reach the session.
  std::size_t fed = connection_.received().size();
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The short wait bounds how far the loop can overrun its deadline.
    const bool open = connection_.read_some(std::chrono::milliseconds(20));
    const std::string& in = connection_.received();
    if (in.size() > fed) {
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data() + fed), in.size() - fed) < 0)
        return false;
      fed = in.size();
      // Processing input can queue settings acknowledgements and window updates; unless they go
      // out, a large response could stall.
      flush();
    }
    if (!open) return pred();
  }
  return true;
}

}  // namespace kestrane::testing
