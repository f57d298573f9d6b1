// The HTTP front of the proxy: state, listening address, route table and serving loop.
#include "server/server.hpp"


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
#include "error/error.hpp"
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

// Turns a Config into a running proxy. create() checks the address and builds the pipeline, client
// and optional egress guard without opening a socket; run() then clones the state for the route
// table, binds, reports the bound endpoint and serves. A stop request closes the listener from a
// separate coroutine, and the drain starts once serve() has returned without an error. The timeout
// settings are unsigned seconds, capped before they become signed durations.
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

// The return converts seconds to milliseconds, so the cap keeps the product in range: with a
// 64-bit count, 2^64-1 becomes 9223372036854775 s, which times 1000 still fits. Zero stays zero.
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
  options.body_timeout = seconds_setting(config.server.body_timeout_secs);
  options.max_inflight_body_bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(config.server.max_inflight_body_bytes, std::numeric_limits<std::size_t>::max()));
  return options;
}

// Null when the image pipeline is off.
std::shared_ptr<images::ImageService> build_image_service(const Config& config) {
  if (!config.image_pipeline.enabled) return nullptr;
  auto service = std::make_shared<images::ImageService>(images::ImageServiceOptions::from(config));
  if (const images::ImageCache* cache = service->cache(); cache != nullptr && !cache->disk_error().empty()) {
    log::warn("kestrane::images", "Image cache kept in memory only: {}", cache->disk_error());
  }
  return service;
}

// Keeps the routes (and the state they serve) alive until a streamed body is over.
class HeldStream : public http::BodyStream {
 public:
  HeldStream(std::unique_ptr<http::BodyStream> inner, std::shared_ptr<const http::Handler> routes)
      : inner_(std::move(inner)), routes_(std::move(routes)) {}
  asio::awaitable<http::StreamItem> next() override { return inner_->next(); }

 private:
  std::unique_ptr<http::BodyStream> inner_;
  std::shared_ptr<const http::Handler> routes_;
};

asio::awaitable<http::Response> serve_with(std::shared_ptr<const http::Handler> routes,
                                           http::Request request) {
  http::Response response = co_await (*routes)(std::move(request));
  if (response.stream) response.stream = std::make_unique<HeldStream>(std::move(response.stream), std::move(routes));
  co_return response;
}

// A setting that keeps its running value until a restart.
template <class T>
void keep_running_value(std::string_view name, T& next, const T& running) {
  if (next == running) return;
  log::warn("kestrane", "{} changed from {} to {}: not applied until a restart", name, running, next);
  next = running;
}

void keep_running_file(std::optional<std::string>& next, const std::optional<std::string>& running) {
  if (next == running) return;
  log::warn("kestrane", "logging.file changed from {} to {}: not applied until a restart",
            running.value_or("(none)"), next.value_or("(none)"));
  next = running;
}

}  // namespace

void LiveState::install(AppState state) {
  auto shared = std::make_shared<const AppState>(std::move(state));
  auto routes = std::make_shared<const http::Handler>(make_router(shared));
  std::lock_guard lock(mutex_);
  state_ = std::move(shared);
  routes_ = std::move(routes);
}

std::shared_ptr<const AppState> LiveState::current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<const http::Handler> LiveState::routes() const {
  std::lock_guard lock(mutex_);
  return routes_;
}

http::Handler LiveState::entry() {
  std::weak_ptr<LiveState> weak = weak_from_this();
  return [weak](http::Request request) -> asio::awaitable<http::Response> {
    std::shared_ptr<const http::Handler> routes;
    if (auto self = weak.lock()) routes = self->routes();
    if (!routes) {
      return []() -> asio::awaitable<http::Response> {
        co_return http::Response::json(503, error_reply_body(503, "STARTING", "the server is not serving yet"));
      }();
    }
    return serve_with(std::move(routes), std::move(request));
  };
}

Result<Unit> LiveState::reload(Config next) {
  std::shared_ptr<const AppState> running = current();
  if (!running) return Error::invalid_request("the server is not running yet");
  const Config& old = running->config;

  keep_running_value("server.bind", next.server.bind, old.server.bind);
  keep_running_value("server.keep-alive-timeout-secs", next.server.keep_alive_timeout_secs,
                     old.server.keep_alive_timeout_secs);
  keep_running_value("server.header-timeout-secs", next.server.header_timeout_secs,
                     old.server.header_timeout_secs);
  keep_running_value("server.http2-idle-timeout-secs", next.server.http2_idle_timeout_secs,
                     old.server.http2_idle_timeout_secs);
  keep_running_value("server.max-body-bytes", next.server.max_body_bytes, old.server.max_body_bytes);
  keep_running_value("server.recent-requests", next.server.recent_requests, old.server.recent_requests);
  keep_running_value("logging.format", next.logging.format, old.logging.format);
  keep_running_value("logging.include-request-id", next.logging.include_request_id,
                     old.logging.include_request_id);
  keep_running_file(next.logging.file, old.logging.file);

  auto pipeline = Pipeline::create(next, executor_);
  if (!pipeline.ok()) return std::move(pipeline).error();

  std::shared_ptr<http::Client> client = running->client;
  if (next.server.upstream_timeout_secs != old.server.upstream_timeout_secs ||
      next.server.ca_file != old.server.ca_file) {
    auto built = http::Client::create(executor_, outbound_client_options(next));
    if (!built.ok()) return Error(ConfigError::validation(built.error()));
    client = std::move(built).value();
  }

  std::shared_ptr<const guard::EgressGuard> egress_guard = running->egress_guard;
  if (!(next.egress_guard == old.egress_guard)) {
    egress_guard = nullptr;
    if (next.egress_guard.enabled) {
      auto built = guard::EgressGuard::create(next.egress_guard);
      if (!built.ok()) return Error(ConfigError::validation(built.error()));
      egress_guard = std::move(built).value();
    }
  }

  std::shared_ptr<images::ImageService> image_service = running->images;
  if (!(next.image_pipeline == old.image_pipeline) || !(next.cache == old.cache)) {
    image_service = build_image_service(next);
  }

  std::shared_ptr<metrics::LocalModelCheck> local_check = running->local_check;
  bool new_check = next.llm.endpoint != old.llm.endpoint;
  if (new_check) local_check = std::make_shared<metrics::LocalModelCheck>(next.llm.endpoint);

  AppState state{std::move(next), std::move(pipeline).value(), std::move(client),
                 running->requests_processed, running->stats, local_check, std::move(egress_guard),
                 running->recent_requests, std::move(image_service)};
  if (new_check) {
    running->local_check->stop();
    local_check->start(executor_);
  }
  install(std::move(state));
  return Unit{};
}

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
  // An IPv6 address contains colons itself; the brackets keep the port apart from it.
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
  std::shared_ptr<images::ImageService> image_service = build_image_service(config);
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
  // If a request was already made before this coroutine started, the count is 1 and the wait ends
  // at once.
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
  server.live_->install(std::move(copy).value());
  http::Handler router = server.live_->entry();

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
      const auto live = server.live_->current();
      co_await drain(*bound, *stop, seconds_setting(live->config.server.shutdown_grace_secs));
    }
    co_return Unit{};
  }
  const Error& e = served.error();
  std::string text = e.cause() != nullptr ? e.cause()->display() : e.message();
  co_return Error(IoError::other("Server error: " + text));
}

}  // namespace kestrane
