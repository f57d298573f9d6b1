// The request id that log lines carry: the one of the request whose code runs
// on the calling thread, its validation and its generation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrane::log {

// Longest request id taken from a client.
inline constexpr std::size_t kMaxRequestIdLength = 128;

// The id of the request whose code runs on this thread now; empty when none.
std::string_view current_request_id();

// Sets the current request id of this thread (empty for none). The text must
// stay valid until it is replaced.
void set_current_request_id(std::string_view id);

// Makes `id` the current request id of this thread until destroyed, then puts
// back the one before. The text must outlive the scope. Scopes nest.
class RequestIdScope {
 public:
  explicit RequestIdScope(std::string_view id);
  ~RequestIdScope();
  RequestIdScope(const RequestIdScope&) = delete;
  RequestIdScope& operator=(const RequestIdScope&) = delete;

 private:
  std::string_view previous_;
};

// 1 to kMaxRequestIdLength visible ASCII characters (0x21-0x7E): safe on a log
// line and in a header.
bool valid_request_id(std::string_view id);

// A fresh id: 16 lower-case hex digits, random per process and per thread.
std::string new_request_id();

// The client's id when it sent a valid one, otherwise a fresh one.
std::string request_id_or_new(const std::string* client_id);

}  // namespace kestrane::log
