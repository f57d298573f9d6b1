// The outbound client: HTTP/1.1 over Asio (TLS through OpenSSL) with a
// keep-alive pool per client. Every step of a request runs on the caller's
// coroutine; nothing is retried: a failure of a pooled connection is the
// request's failure like any other.

#include "http/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "http/ascii.hpp"
#include "http/client_connection.hpp"
#include "http/client_exchange.hpp"
#include "http/client_parse.hpp"
#include "http/client_tls.hpp"
#include "http/client_url.hpp"

namespace kestrane::http {

using asio::awaitable;

namespace {

using HeadersResult = Result<ClientResponse, ClientError>;
using Kind = ClientError::Kind;

// The caller's headers that the client writes itself or never sends.
bool written_by_client(std::string_view name) {
  switch (name.size()) {  // by length first: most names have none of these lengths
    case 4: return ascii_iequals(name, "host");
    case 6: return ascii_iequals(name, "expect");
    case 10: return ascii_iequals(name, "connection");
    case 12: return ascii_iequals(name, "content-type");
    case 14: return ascii_iequals(name, "content-length");
    case 17: return ascii_iequals(name, "transfer-encoding");
    default: return false;
  }
}

// The head of a POST with a JSON body, or of a GET without one. Host,
// framing and connection fields are the client's own; the caller's
// content-type is replaced.
std::string request_head(const Target& target, bool absolute_form, const Headers& extra, std::size_t body_size,
                         bool get) {
  std::string head;
  head.reserve(256);
  head += get ? "GET " : "POST ";
  if (absolute_form) head += "http://" + target.authority;
  head += target.path;
  head += " HTTP/1.1\r\nhost: ";
  head += target.authority;
  if (!get) {
    head += "\r\ncontent-type: application/json\r\ncontent-length: ";
    head += std::to_string(body_size);
  }
  head += "\r\n";
  for (const auto& h : extra) {
    if (written_by_client(h.name)) continue;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// A body that was received whole together with the headers.
class FinishedBody final : public BodyStream {
 public:
  explicit FinishedBody(std::string body) : body_(std::move(body)) {}

  awaitable<StreamItem> next() override {
    if (!body_.empty()) co_return std::optional<std::string>(std::exchange(body_, {}));
    co_return std::optional<std::string>();
  }
  std::string take() { return std::exchange(body_, {}); }

 private:
  std::string body_;
};

// A body still arriving on the exchange's connection, read as the consumer
// asks for it. Dropping it before the end closes the connection.
class ConnectionBody final : public BodyStream {
 public:
  ConnectionBody(std::shared_ptr<Exchange> exchange, std::string first)
      : exchange_(std::move(exchange)), pending_(std::move(first)) {}
  ~ConnectionBody() override { exchange_->finish(false); }

  awaitable<StreamItem> next() override {
    if (!pending_.empty()) co_return std::optional<std::string>(std::exchange(pending_, {}));
    if (ended_) co_return std::optional<std::string>();
    std::string out;
    auto failure = co_await exchange_->read_body(out);
    if (failure) co_return *failure;
    if (exchange_->body_done()) ended_ = true;
    if (out.empty()) co_return std::optional<std::string>();  // the end
    co_return std::optional<std::string>(std::move(out));
  }

  awaitable<Result<std::string, ClientError>> read_all() {
    std::string all = std::exchange(pending_, {});
    if (exchange_->decoder().mode() == BodyDecoder::Mode::Length)
      all.reserve(all.size() + static_cast<std::size_t>(std::min<std::uint64_t>(exchange_->decoder().remaining(), kDefaultMaxRequestBody)));
    while (!ended_ && !exchange_->body_done()) {
      auto failure = co_await exchange_->read_body(all);
      if (failure) co_return *failure;
    }
    ended_ = true;
    co_return all;
  }

 private:
  std::shared_ptr<Exchange> exchange_;
  std::string pending_;
  bool ended_ = false;
};

// The executor under a strand: outbound connections need none of their own,
// every step of an exchange runs on the caller's coroutine.
asio::any_io_executor without_strand(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return without_strand(strand->get_inner_executor());
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  return executor;
}

class NativeClient final : public Client {
 public:
  NativeClient(ClientOptions options, std::shared_ptr<asio::ssl::context> tls)
      : options_(std::move(options)), tls_(std::move(tls)), proxies_(ProxySettings::from_environment()) {}

  awaitable<HeadersResult> post(ClientRequest request) override {
    const std::shared_ptr<const Route> route = route_for(request.url);
    if (!route)
      co_return ClientError(Kind::Other, "error sending request for url (" + request.url + ")",
                            std::make_shared<TextCause>("Url", "invalid URL"));
    const Target* target = &route->target;
    const Target* proxy = route->proxy;
    const std::string& key = route->key;

    std::shared_ptr<ConnectionPool> pool = pool_for(co_await asio::this_coro::executor);
    auto exchange = std::make_shared<Exchange>(pool, std::move(request.url), options_);
    const auto total = request.timeout.value_or(options_.total_timeout);
    exchange->set_total_timeout(total);

    std::shared_ptr<Connection> connection = pool->take(key);
    if (connection) {
      exchange->attach(connection);
    } else {
      exchange->begin_connect();
      auto opened = co_await exchange->open(*target, proxy, key, tls_.get());
      if (opened) {
        exchange->finish(false);
        co_return *opened;
      }
      exchange->end_connect();
    }

    const std::string head =
        request_head(*target, proxy && !target->tls, request.headers, request.body.size(), request.get);
    auto failure = co_await exchange->send(head, request.body);
    if (!failure) failure = co_await exchange->read_head();
    if (failure) {
      exchange->finish(false);
      co_return *failure;
    }

    ClientResponse response;
    response.status = exchange->head().status;
    response.headers = std::move(exchange->head().headers);
    std::string first;
    failure = exchange->take_buffered(first);
    if (failure) {
      exchange->finish(false);
      co_return *failure;
    }
    if (exchange->body_done()) {
      exchange->finish(exchange->reusable());
      response.body = std::make_unique<FinishedBody>(std::move(first));
    } else {
      response.body = std::make_unique<ConnectionBody>(std::move(exchange), std::move(first));
    }
    co_return response;
  }

 private:
  // The pool of the event loop the caller runs on: a request's connection
  // lives on the caller's loop, so its completions never change threads.
  std::shared_ptr<ConnectionPool> pool_for(const asio::any_io_executor& caller) {
    auto& context = asio::query(caller, asio::execution::context);
    std::lock_guard lock(pools_mutex_);
    for (auto& [owner, pool] : pools_)
      if (owner == &context) return pool;
    auto pool = std::make_shared<ConnectionPool>(without_strand(caller), options_.idle_close);
    pools_.emplace_back(&context, pool);
    return pool;
  }

  // A URL parsed, with its proxy and pool key. The proxy settings are fixed
  // for the client's life, so a parsed URL stays valid.
  struct Route {
    std::string url;
    Target target;
    const Target* proxy = nullptr;
    std::string key;
  };

  // The route of a URL, parsed once per thread: a client calls a handful of
  // URLs (the upstream, the local model) again and again. Null when the URL
  // is not one the client can call. Entries are keyed by the client's serial
  // number, never reused, so a later client never meets an earlier one's routes.
  std::shared_ptr<const Route> route_for(const std::string& url) {
    struct Cached {
      std::uint64_t client;
      std::shared_ptr<const Route> route;
    };
    static thread_local std::vector<Cached> cache;
    for (const auto& c : cache)
      if (c.client == serial_ && c.route->url == url) return c.route;
    auto target = parse_target(url);
    if (!target) return nullptr;
    auto route = std::make_shared<Route>(Route{url, std::move(*target), nullptr, {}});
    route->proxy = proxies_.for_target(route->target);
    route->key = (route->target.tls ? "https://" : "http://") + route->target.host + ":" +
                 std::to_string(route->target.port);
    if (route->proxy) route->key += " via " + route->proxy->host + ":" + std::to_string(route->proxy->port);
    // The oldest entry goes once the cache holds more URLs than any one
    // configuration calls.
    if (cache.size() >= kRouteCacheSize) cache.erase(cache.begin());
    cache.push_back({serial_, route});
    return route;
  }
  static constexpr std::size_t kRouteCacheSize = 8;

  static inline std::atomic<std::uint64_t> next_serial_{1};
  const std::uint64_t serial_ = next_serial_.fetch_add(1, std::memory_order_relaxed);
  ClientOptions options_;
  std::mutex pools_mutex_;
  std::vector<std::pair<asio::execution_context*, std::shared_ptr<ConnectionPool>>> pools_;
  std::shared_ptr<asio::ssl::context> tls_;
  ProxySettings proxies_;
};

}  // namespace

awaitable<Result<std::string, ClientError>> ClientResponse::read_all() {
  if (!body) co_return std::string();
  if (auto* finished = dynamic_cast<FinishedBody*>(body.get())) co_return finished->take();
  if (auto* live = dynamic_cast<ConnectionBody*>(body.get())) co_return co_await live->read_all();
  std::string all;
  for (;;) {
    StreamItem item = co_await body->next();
    if (!item) co_return std::move(item).error();
    if (!item.value()) co_return all;
    all += *item.value();
  }
}

Result<std::shared_ptr<Client>, std::string> Client::create(asio::any_io_executor, ClientOptions options) {
  auto tls = make_tls_context(options.ca_file);
  if (!tls.ok()) return std::move(tls).error();
  return std::shared_ptr<Client>(std::make_shared<NativeClient>(std::move(options), std::move(tls).value()));
}

}  // namespace kestrane::http
