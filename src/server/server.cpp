// The HTTP front of the proxy: state, listening address, route table and serving loop.
#include "server/server.hpp"

// GCC 12 pairs the coroutine frame's sized delete with the wrong allocation
// function when it inlines the frame; the pairing is correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config/advice.hpp"
#include "config/config_error.hpp"
#include "error/io_error.hpp"
#include "http/listener.hpp"
#include "images/image_service.hpp"
#include "log/log.hpp"
#include "fronts/chat/handlers.hpp"
#include "server/memory_return.hpp"
#include "core/probe.hpp"

namespace kestrane {

namespace asio = boost::asio;
using asio::ip::tcp;

http::ClientOptions outbound_client_options(const Config& config) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  // Saturate instead of overflowing the millisecond count for absurd settings.
  constexpr std::uint64_t kMaxSecs = std::chrono::milliseconds::max().count() / 1000;
  std::uint64_t secs = std::min(config.server.upstream_timeout_secs, kMaxSecs);
  options.total_timeout = std::chrono::seconds(static_cast<std::int64_t>(secs));
  options.idle_close = std::chrono::seconds(30);
  options.tcp_keepalive = std::chrono::seconds(15);
  options.ca_file = config.server.ca_file;
  return options;
}

namespace {

std::chrono::milliseconds seconds_setting(std::uint64_t secs) {
  constexpr std::uint64_t kMaxSecs = std::chrono::milliseconds::max().count() / 1000;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)));
}

http::ListenerOptions listener_options(const Config& config) {
  http::ListenerOptions options;
  options.keep_alive_timeout = seconds_setting(config.server.keep_alive_timeout_secs);
  options.header_timeout = seconds_setting(config.server.header_timeout_secs);
  options.http2_idle_timeout = seconds_setting(config.server.http2_idle_timeout_secs);
  options.max_body_bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(config.server.max_body_bytes, std::numeric_limits<std::size_t>::max()));
  return options;
}

}  // namespace

Result<AppState> AppState::clone(asio::any_io_executor executor) const {
  Config copy = config;
  auto pipeline_copy = Pipeline::create(copy, std::move(executor));
  if (!pipeline_copy.ok()) return std::move(pipeline_copy).error();
  return AppState{std::move(copy), std::move(pipeline_copy).value(), client, requests_processed,
                  stats, local_check, egress_guard, recent_requests, images, tool_call_sides};
}

Result<tcp::endpoint, std::string> parse_bind_address(std::string_view text) {
  if (auto endpoint = parse_socket_address(text)) return *endpoint;
  return std::string("invalid socket address syntax");
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

Result<Server> Server::create(Config config, asio::any_io_executor executor) {
  auto addr = parse_bind_address(config.server.bind);
  if (!addr.ok()) {
    return Error(ConfigError::validation("Invalid bind address: " + addr.error()));
  }
  auto pipeline = Pipeline::create(config, executor);
  if (!pipeline.ok()) return std::move(pipeline).error();
  auto client = http::Client::create(executor, outbound_client_options(config));
  if (!client.ok()) return Error(ConfigError::validation(client.error()));
  std::shared_ptr<const guard::EgressGuard> egress_guard;
  if (config.egress_guard.enabled) {
    auto built = guard::EgressGuard::create(config.egress_guard);
    if (!built.ok()) return Error(ConfigError::validation(built.error()));
    egress_guard = std::move(built).value();
  }
  auto local_check = std::make_shared<metrics::LocalModelCheck>(
      config.llm.endpoint, config.llm.max_context, config.llm.context_from_server);
  auto recent_requests = std::make_shared<metrics::RecentRequests>(config.server.recent_requests);
  std::shared_ptr<images::ImageService> image_service;
  if (config.image_pipeline.enabled) {
    image_service =
        std::make_shared<images::ImageService>(images::ImageServiceOptions::from(config));
    if (const images::ImageCache* cache = image_service->cache();
        cache != nullptr && !cache->disk_error().empty()) {
      log::warn("kestrane::images", "Image cache kept in memory only: {}", cache->disk_error());
    }
  }
  AppState state{std::move(config), std::move(pipeline).value(), std::move(client).value(),
                 std::make_shared<RequestCounter>(), std::make_shared<StatsCell>(),
                 std::move(local_check), std::move(egress_guard), std::move(recent_requests),
                 std::move(image_service)};
  return Server(std::move(state), addr.value(), std::move(executor));
}

// Where requests go, and every key of the file that was skipped.
static void log_startup_notes(const Config& config, const std::vector<ConfigKey>& unknown_keys) {
  log::info("kestrane", "Remote requests go to {}; the local model is at {}",
            config.server.upstream_url, config.llm.endpoint);
  for (const ConfigKey& key : unknown_keys) {
    log::warn("kestrane", "Unknown configuration key `{}` at line {} column {}: ignored{}",
              key.name, key.line, key.column, did_you_mean(key));
  }
}

// Closes the listener at the first stop request.
static asio::awaitable<void> close_on_stop(std::shared_ptr<StopRequests> stop,
                                           std::shared_ptr<http::Listener> listener) {
  co_await stop->wait_for(1);
  listener->close();
}

asio::awaitable<Result<Unit>> Server::run(Server server, ListeningCallback on_listening,
                                          std::shared_ptr<StopRequests> stop) {
  auto copy = server.state_.clone(server.executor_);
  if (!copy.ok()) {
    // Not an Error for the caller: start-up stops here.
    std::fprintf(stderr, "Failed to clone pipeline: %s\n", copy.error().debug().c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  http::Handler router = make_router(std::make_shared<const AppState>(std::move(copy).value()));

  log::info("kestrane::server", "Starting KESTRANE proxy server on {}", endpoint_text(server.addr_));
  log_startup_notes(server.state_.config, server.unknown_keys_);
  auto listener = server.loops_.empty()
                      ? http::Listener::bind(server.executor_, server.addr_, listener_options(server.state_.config))
                      : http::Listener::bind(server.loops_, server.addr_, listener_options(server.state_.config));
  if (!listener.ok()) co_return std::move(listener).error();
  std::shared_ptr<http::Listener> bound = std::move(listener).value();
  if (on_listening) on_listening(bound->local_endpoint());
  if (stop) asio::co_spawn(server.executor_, close_on_stop(stop, bound), asio::detached);
  server.state_.local_check->start(server.executor_);
  start_memory_return(server.loops_.empty() ? std::vector<boost::asio::any_io_executor>{server.executor_}
                                            : server.loops_);

  Result<Unit> served = co_await bound->serve(std::move(router));
  if (served.ok()) {
    if (stop && stop->count() > 0) {
      co_await drain(*bound, *stop, seconds_setting(server.state_.config.server.shutdown_grace_secs));
    }
    co_return Unit{};
  }
  const Error& e = served.error();
  std::string text = e.cause() != nullptr ? e.cause()->display() : e.message();
  co_return Error(IoError::other("Server error: " + text));
}

}  // namespace kestrane
