// The HTTP front of the proxy: state, listening address, route table and serving loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/result.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/shutdown.hpp"

namespace kestrane {

// "IPv4:port" or "[IPv6]:port"; host names are not resolved. The error is the
// reason text of the address parser.
Result<boost::asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text);

// "127.0.0.1:8080", "[::1]:9000".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The route table with its CORS layer over the shared state.
http::Handler make_router(std::shared_ptr<const AppState> state);

// The state and routes of a running server. Each request takes the routes
// that are current when it starts and keeps them, with the state they serve,
// until its reply (a streamed body included) is over; a reload replaces them
// for the requests that start afterwards.
class LiveState : public std::enable_shared_from_this<LiveState> {
 public:
  explicit LiveState(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Makes `state` current, with its routes.
  void install(AppState state);
  // The state that new requests use; null before install().
  std::shared_ptr<const AppState> current() const;
  // The handler for the listener: the current routes at each request.
  http::Handler entry();

  // Builds the state for `config` and makes it current. What cannot change
  // while the server runs (server.bind, the listener's limits, the log
  // outputs) keeps its running value and is logged as needing a restart.
  // On an error the running state stays.
  Result<Unit> reload(Config config);

 private:
  std::shared_ptr<const http::Handler> routes() const;

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::shared_ptr<const AppState> state_;
  std::shared_ptr<const http::Handler> routes_;
};

class Server {
 public:
  using ListeningCallback = std::function<void(const boost::asio::ip::tcp::endpoint&)>;

  // Parses server.bind, builds the pipeline, the outbound client and the
  // empty counters. Everything runs on `executor`'s context.
  static Result<Server> create(Config config, boost::asio::any_io_executor executor);

  // Consumes the server: logs the start line, binds and serves; returns with
  // an error when binding or the serving loop fails. Without `stop` it serves
  // until the process ends; with it, the first stop request drains the
  // server (see drain()) within server.shutdown-grace-secs, and run() returns
  // once that is over. `on_listening` is told the bound address (tests bind
  // port 0). The coroutine owns the server, so nothing dangles while it runs.
  static boost::asio::awaitable<Result<Unit>> run(Server server, ListeningCallback on_listening = {},
                                                  std::shared_ptr<StopRequests> stop = {});

  // Serves connections on these event loops, each run by one thread, instead
  // of strands on the executor given to create().
  void set_loops(std::vector<boost::asio::any_io_executor> loops) { loops_ = std::move(loops); }

  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }
  // Keys of the configuration file that were skipped; run() logs one WARN line each.
  void set_unknown_keys(std::vector<ConfigKey> keys) { unknown_keys_ = std::move(keys); }
  const AppState& state() const { return state_; }
  // Where a reload of the running server goes; run() installs its state there.
  const std::shared_ptr<LiveState>& live() const { return live_; }

 private:
  Server(AppState state, boost::asio::ip::tcp::endpoint addr, boost::asio::any_io_executor executor)
      : state_(std::move(state)), addr_(addr), executor_(executor),
        live_(std::make_shared<LiveState>(std::move(executor))) {}

  AppState state_;
  boost::asio::ip::tcp::endpoint addr_;
  boost::asio::any_io_executor executor_;
  std::vector<boost::asio::any_io_executor> loops_;
  std::vector<ConfigKey> unknown_keys_;
  std::shared_ptr<LiveState> live_;
};

}  // namespace kestrane
