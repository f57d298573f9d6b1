// A background check whether the upstream host accepts TCP connections.
#include "core/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <functional>
#include <memory>

#include "log/log.hpp"

namespace kestrane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Tries one TCP connection to a "host:port" target and reports whether it was reachable,
// unreachable or timed out. The public calls copy the target into a shared probe, post it to a
// strand and return; there a timer and a connecting coroutine race over one `done` flag. A literal
// address is connected directly, while a host name is resolved first and its addresses are tried
// in turn. The logging variant only adds a callback that turns the outcome into a log line.
constexpr std::string_view kTarget = "kestrane::server";

// Takes one to five decimal digits up to 65535: "443" gives 443, while "70000", "+80" and "80x"
// give nullopt. Zero passes, and the length cap refuses "000443" although its value would fit.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// One probe: the attempt and the time limit race on one strand; whichever
// finishes first reports, the other finds `done` set and stays silent. Both
// hold a shared pointer, so the sockets outlive every pending operation.
struct Probe : std::enable_shared_from_this<Probe> {
  Probe(asio::any_io_executor executor, std::string target,
        std::function<void(const ProbeOutcome&)> report)
      : strand(asio::make_strand(executor)),
        resolver(strand),
        socket(strand),
        timer(strand),
        target(std::move(target)),
        report(std::move(report)) {}

  // Posts instead of running in place, so the timer, resolver and socket are first used on the
  // strand whichever thread calls. A shared_ptr must already own the probe, or shared_from_this()
  // throws.
  void start(std::chrono::milliseconds limit) {
    asio::post(strand, [self = shared_from_this(), limit] { self->run(limit); });
  }

  void run(std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // finish() cancels this wait, which then arrives with an error. A wait that had expired but
      // was still queued arrives without one, and `done` stops it.
      if (ec || self->done) return;
      self->done = true;
      // Cancelling and closing end whatever the attempt is waiting for, so its coroutine resumes,
      // sees `done` and lets go of the probe.
      self->resolver.cancel();
      boost::system::error_code ignored;
      self->socket.close(ignored);
      self->report(ProbeOutcome{ProbeOutcome::Kind::TimedOut, {}});
    });
    asio::co_spawn(strand, attempt(shared_from_this()), asio::detached);
  }

  // nullopt means connected. Cancelling the timer also makes its handler drop its reference now,
  // instead of keeping the probe alive until the limit.
  void finish(const std::optional<std::string>& failure) {
    if (done) return;
    done = true;
    timer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    if (failure) {
      report(ProbeOutcome{ProbeOutcome::Kind::Unreachable, *failure});
    } else {
      report(ProbeOutcome{ProbeOutcome::Kind::Reachable, {}});
    }
  }

  static asio::awaitable<void> attempt(std::shared_ptr<Probe> self) {
    boost::system::error_code ec;
    // Errors land in `ec` instead of being thrown, and each awaited operation overwrites it.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    if (auto literal = parse_socket_address(self->target)) {
      co_await self->socket.async_connect(*literal, token);
      self->finish(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
      co_return;
    }
    std::string_view text = self->target;
    // Texts that are no literal address end up here, even "[::1]:99999", whose bad port then gives
    // "invalid port value".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      self->finish(std::string("invalid socket address"));
      co_return;
    }
    std::string host(text.substr(0, colon));
    std::string_view port_text = text.substr(colon + 1);
    if (!parse_port(port_text)) {
      self->finish(std::string("invalid port value"));
      co_return;
    }
    auto results = co_await self->resolver.async_resolve(host, std::string(port_text),
                                                         tcp::resolver::flags(), token);
    if (self->done) co_return;
    if (ec) {
      self->finish(ec.message());
      co_return;
    }
    // Without this check an empty list would skip the loop with `ec` clear and be reported as
    // reachable.
    if (results.empty()) {
      self->finish(std::string("could not resolve to any address"));
      co_return;
    }
    for (const auto& entry : results) {
      if (self->done) co_return;
      boost::system::error_code ignored;
      // async_connect opens a closed socket for the endpoint's own protocol, so closing first lets
      // an IPv4 address follow an IPv6 one.
      self->socket.close(ignored);
      co_await self->socket.async_connect(entry.endpoint(), token);
      if (!ec) break;
    }
    // When no address accepts, `ec` holds the error of the last one tried, and only that is
    // reported.
    self->finish(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
  }

  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  std::string target;
  std::function<void(const ProbeOutcome&)> report;
  bool done = false;
};

}  // namespace

// In "[::1]:443" the "]:" is at index 4, so the address is characters 1 to 3 and the port starts
// at 6. IPv6 needs the brackets: "::1:443" is split at its last colon and "::1" fails as IPv4, as
// a host name does.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  boost::system::error_code ec;
  asio::ip::address address;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    port_text = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    port_text = text.substr(colon + 1);
  }
  if (ec) return std::nullopt;
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return tcp::endpoint(address, *port);
}

void probe_tcp(asio::any_io_executor executor, std::string_view target,
               std::chrono::milliseconds limit, std::function<void(const ProbeOutcome&)> done) {
  std::make_shared<Probe>(std::move(executor), std::string(target), std::move(done))->start(limit);
}

void probe_upstream_within(asio::any_io_executor executor, std::string_view target,
                           std::chrono::milliseconds limit) {
  // The name is copied because the callback runs after this call has returned, when the caller's
  // view may be gone.
  probe_tcp(std::move(executor), target, limit, [name = std::string(target)](const ProbeOutcome& o) {
    switch (o.kind) {
      case ProbeOutcome::Kind::Reachable:
        log::info(kTarget, "TCP probe {} → reachable", name);
        break;
      case ProbeOutcome::Kind::Unreachable:
        log::error(kTarget, "TCP probe {} → unreachable: {}", name, o.reason);
        break;
      case ProbeOutcome::Kind::TimedOut:
        log::error(kTarget, "TCP probe {} → timed out (5s)", name);
        break;
    }
  });
}

void probe_upstream(asio::any_io_executor executor, std::string_view target) {
  probe_upstream_within(std::move(executor), target, std::chrono::seconds(5));
}

}  // namespace kestrane
