// Bare clients for tests that must control the connection itself: when it is
// closed, when a stream is reset, what is sent byte for byte.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::testing {

// A blocking TCP connection to 127.0.0.1; every read is bounded in time.
class RawConnection {
 public:
  // Connects (fails the test on error: fd() is -1 then).
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }
  bool send_all(std::string_view bytes);
  // Reads what arrives within `timeout` into received(); false on end or error.
  bool read_some(std::chrono::milliseconds timeout);
  // Reads until `pred(received())` holds, the peer closes or the time runs out.
  bool read_until(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);
  // True once the peer closed (a read returned 0 or failed).
  bool peer_closed() const { return peer_closed_; }
  const std::string& received() const { return received_; }
  // Closes now; with `reset` the close sends a TCP reset.
  void close(bool reset = false);

 private:
  int fd_ = -1;
  bool peer_closed_ = false;
  std::string received_;
};

// A minimal HTTP/2 client (prior knowledge) on nghttp2 over a RawConnection.
class RawH2Client {
 public:
  explicit RawH2Client(std::uint16_t port);
  ~RawH2Client();
  RawH2Client(const RawH2Client&) = delete;
  RawH2Client& operator=(const RawH2Client&) = delete;

  // Submits a request and sends it; returns the stream id.
  std::int32_t request(std::string method, std::string path, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {});
  // Exchanges frames until `pred()` holds, the connection ends or the time runs out.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Like request(), but the (non-empty) body is never ended (no END_STREAM): a stalled upload.
  std::int32_t request_unfinished(std::string method, std::string path, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers = {});
  void reset(std::int32_t stream);  // RST_STREAM (CANCEL), sent at once
  void close() { connection_.close(); }

  const std::string& data(std::int32_t stream) { return data_[stream]; }
  int status(std::int32_t stream) { return status_[stream]; }
  bool closed(std::int32_t stream) const { return closed_.count(stream) > 0; }
  bool connection_ended() const { return connection_.peer_closed(); }

 private:
  bool flush();
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*);

  RawConnection connection_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::string> bodies_;  // request bodies being sent
  std::map<std::int32_t, std::size_t> offsets_;
  std::map<std::int32_t, std::string> data_;
  std::map<std::int32_t, int> status_;
  std::set<std::int32_t> closed_;
  std::set<std::int32_t> unfinished_;  // bodies sent without their end
};

}  // namespace kestrane::testing
