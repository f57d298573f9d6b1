// A background check whether the upstream host accepts TCP connections.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// Connects to `target` ("host:port" or "[v6]:port") on its own detached task,
// within 5 seconds covering resolution and connection, logs one line at
// kestrane::server and closes the connection at once. Returns immediately.
void probe_upstream(boost::asio::any_io_executor executor, std::string_view target);

// The same with another time limit (the log text still names 5s); for tests.
void probe_upstream_within(boost::asio::any_io_executor executor, std::string_view target,
                           std::chrono::milliseconds limit);

// How one connection attempt ended.
struct ProbeOutcome {
  enum class Kind { Reachable, Unreachable, TimedOut } kind = Kind::Reachable;
  std::string reason;  // of Unreachable
};

// Connects to `target` on its own detached task within `limit`, closes the
// connection at once and hands the outcome to `done`, exactly once, on a
// strand of `executor`. Logs nothing. Returns immediately.
void probe_tcp(boost::asio::any_io_executor executor, std::string_view target,
               std::chrono::milliseconds limit, std::function<void(const ProbeOutcome&)> done);

// A literal IP address with port ("1.2.3.4:443", "[::1]:443"), if the text is one.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace kestrane
