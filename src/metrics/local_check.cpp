// Whether the local model endpoint answers, checked off the request path.
#include "metrics/local_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <charconv>

#include "error/error_source.hpp"
#include "log/log.hpp"
#include "core/probe.hpp"
#include "json/codec.hpp"

namespace kestrane::metrics {

namespace {
// Checks at intervals whether the local model endpoint accepts a TCP connection and, if asked to,
// learns the server's context size over plain HTTP. start posts check_now, which probes and passes
// the outcome to record; schedule then arms the timer for the next round. On a first answer, or
// one after a failure, record calls fetch_context, which tries the URLs of context_urls and ends
// in set_reported_context. The status is shared with readers under mutex_. The object has to be
// owned by a shared_ptr, since pending handlers keep it alive through shared_from_this.
constexpr std::string_view kTarget = "kestrane";

namespace asio = boost::asio;
using asio::ip::tcp;

// A document larger than this is not a server's properties.
constexpr std::size_t kMaxDocument = 1 << 20;

// Changes only A to Z, whatever the locale, and keeps the length, so offsets in the result also
// fit the input.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The body of a chunked transfer; nullopt when it is malformed.
std::optional<std::string> dechunk(std::string_view body) {
  // Also returns nullopt while the body is merely incomplete, so http_get calls it again from the
  // start after each read until it succeeds. "4\r\nabcd\r\n0\r\n" gives "abcd".
  std::string out;
  while (true) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    // The size is hexadecimal and ends at the line end or at a ";" that opens a chunk extension:
    // "1a;x" means 26 bytes.
    std::string_view digits = body.substr(0, body.find_first_of(";\r"));
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (ec != std::errc() || end == digits.data()) return std::nullopt;
    body.remove_prefix(eol + 2);
    // A chunk of size 0 ends the body; trailers after it are not waited for.
    if (size == 0) return out;
    // The 2 is the line end that follows the data of each chunk.
    if (body.size() < size + 2) return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// The body of a 200 answer to GET `url` (http:// only), within `limit`.
// One GET: its socket and time limit on one strand.
struct Get {
  // The resolver, socket and timer are all built on the strand, so the time limit's handler does
  // not run at the same time as a step of the request.
  explicit Get(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), resolver(strand), socket(strand), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
};

// Takes its arguments by value because they have to live in the coroutine frame across the
// suspensions. Any failure, and any status but 200, gives nullopt.
asio::awaitable<std::optional<std::string>> http_get(std::shared_ptr<Get> get, std::string url,
                                                     std::chrono::milliseconds limit) {
  if (!url.starts_with("http://")) co_return std::nullopt;
  const std::optional<std::string> authority = url_authority(url);
  if (!authority) co_return std::nullopt;
  const std::size_t path_at = url.find('/', 7);
  const std::string path = path_at == std::string::npos ? "/" : url.substr(path_at);
  std::string host = *authority;
  std::string port = "80";
  // Splits at the last colon unless it lies inside the brackets of an IPv6 address. "[::1]:8080"
  // gives the port 8080 and the host "[::1]", whose brackets are removed below because the
  // resolver wants the bare address.
  if (const std::size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  // The handler holds get, so the object outlives an early return for as long as the wait is
  // pending; fetch_context cancels the timer in those cases too. When the time is up, cancelling
  // the resolver and closing the socket makes the pending step end with an error.
  get->timer.expires_after(limit);
  get->timer.async_wait([get](boost::system::error_code ec) {
    if (ec) return;
    get->resolver.cancel();
    boost::system::error_code ignored;
    get->socket.close(ignored);
  });
  boost::system::error_code ec;
  // Errors land in ec instead of being thrown, so ec has to be looked at after each co_await that
  // uses this token.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto results = co_await get->resolver.async_resolve(host, port, tcp::resolver::flags(), token);
  if (ec) co_return std::nullopt;
  bool connected = false;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    // A failed attempt leaves the socket open with that address's protocol. Closing it lets
    // async_connect open it afresh, which matters when the results mix IPv4 and IPv6.
    get->socket.close(ignored);
    co_await get->socket.async_connect(entry.endpoint(), token);
    if (!ec) {
      connected = true;
      break;
    }
  }
  if (!connected) co_return std::nullopt;
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n",
      path, *authority);
  co_await asio::async_write(get->socket, asio::buffer(request), token);
  if (ec) co_return std::nullopt;
  // Read until the body is complete by its length or chunks, or the server closes.
  std::string answer;
  char buffer[8192];
  std::optional<std::string> body;
  // The headers count towards the limit too. Past it the loop ends with no body set, and the
  // result is nullopt.
  while (answer.size() <= kMaxDocument) {
    const std::size_t n = co_await get->socket.async_read_some(asio::buffer(buffer), token);
    // Appended before ec is looked at, because the end of the stream also has to reach the checks
    // below: it completes a body that has neither a length nor chunks.
    answer.append(buffer, n);
    const std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // Keeps the line end of the last header, so that the search for the transfer encoding, which
      // includes a closing "\r\n", also matches when that header comes last.
      const std::string head = lower_ascii(std::string_view(answer).substr(0, head_end + 2));
      // In "http/1.1 200" the status code starts at index 9, and 12 characters are the least that
      // hold it.
      if (!head.starts_with("http/1.") || head.size() < 12 || head.substr(9, 3) != "200") break;
      const std::string_view rest = std::string_view(answer).substr(head_end + 4);
      if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
        if ((body = dechunk(rest))) break;
      } else if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        std::size_t length = 0;
        // 17 is the length of "\r\ncontent-length:", so the number is looked for right after the
        // colon.
        std::size_t from = at + 17;
        while (from < head.size() && head[from] == ' ') ++from;
        std::from_chars(head.data() + from, head.data() + head.size(), length);
        if (rest.size() >= length) {
          body = std::string(rest.substr(0, length));
          break;
        }
      } else if (ec == asio::error::eof) {
        body = std::string(rest);
        break;
      }
    }
    if (ec) break;
  }
  get->timer.cancel();
  boost::system::error_code ignored;
  get->socket.close(ignored);
  co_return body;
}

// Wall clock and not the steady clock, because the value is published as a Unix time.
std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::optional<std::string> url_authority(std::string_view url) {
  std::string_view port = "80";
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
    port = "443";
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return std::string(authority) + ":" + std::string(port);
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    return std::string(authority);
  }
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::string(authority) + ":" + std::string(port);
  if (colon == 0 || colon + 1 == authority.size()) return std::nullopt;
  return std::string(authority);
}

std::vector<std::string> context_urls(std::string_view endpoint) {
  if (!endpoint.starts_with("http://")) return {};
  const std::size_t path_at = endpoint.find_first_of("/?#", 7);
  std::string_view base = endpoint.substr(0, path_at);
  if (path_at != std::string_view::npos) {
    const std::string_view path = endpoint.substr(path_at);
    // The path up to its "/v1" segment: servers mounted under a prefix keep it.
    for (std::size_t at = path.find("/v1"); at != std::string_view::npos; at = path.find("/v1", at + 1)) {
      // Only a whole segment counts, so "/v10" is passed over and the search goes on.
      const std::size_t after = at + 3;
      if (after == path.size() || path[after] == '/' || path[after] == '?') {
        base = endpoint.substr(0, path_at + at);
        break;
      }
    }
  }
  return {std::string(base) + "/props", std::string(base) + "/v1/models"};
}

// Takes the first usable value in this order: n_ctx at the top, n_ctx in
// default_generation_settings, then max_model_len of the first entry in data that has one. Zero
// and values not held as an unsigned integer are treated as absent.
std::optional<std::uint64_t> reported_context_in(std::string_view body) {
  auto value = read_json_value(body);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  auto positive = [](const JsonValue* v) -> std::optional<std::uint64_t> {
    if (v == nullptr) return std::nullopt;
    const auto* n = std::get_if<std::uint64_t>(&v->variant());
    if (n == nullptr || *n == 0) return std::nullopt;
    return *n;
  };
  if (auto n = positive(value->find("n_ctx"))) return n;
  if (const JsonValue* settings = value->find("default_generation_settings")) {
    if (auto n = positive(settings->find("n_ctx"))) return n;
  }
  if (const JsonValue* data = value->find("data"); data != nullptr && data->is_array()) {
    for (const JsonValue& model : *data->as_array()) {
      if (auto n = positive(model.find("max_model_len"))) return n;
    }
  }
  return std::nullopt;
}

LocalModelCheck::LocalModelCheck(std::string endpoint, std::uint64_t configured_context,
                                 bool ask_context)
    : endpoint_(std::move(endpoint)),
      target_(url_authority(endpoint_)),
      configured_context_(configured_context),
      ask_context_(ask_context) {
  // The configured size is in force until a server reports its own.
  status_.context_tokens = configured_context_;
  status_.context_source = "llm.max-context";
}

void LocalModelCheck::fetch_context() {
  std::vector<std::string> urls = context_urls(endpoint_);
  if (urls.empty() || !executor_) return;
  // Passes self and the URLs as parameters, not captures: parameters are kept in the coroutine
  // frame, while captures would go away with the lambda when this method returns.
  auto run = [](std::shared_ptr<LocalModelCheck> self,
                std::vector<std::string> urls) -> asio::awaitable<void> {
    for (const std::string& url : urls) {
      // Each URL gets its own socket and timer, so the second starts with a full time limit.
      auto get = std::make_shared<Get>(self->executor_);
      std::optional<std::string> body = co_await asio::co_spawn(
          get->strand, http_get(get, url, self->limit_), asio::use_awaitable);
      // Whichever way it ended, the time limit lets go of the socket now.
      asio::post(get->strand, [get] { get->timer.cancel(); });
      if (!body) continue;
      if (auto tokens = reported_context_in(*body)) {
        const bool props = url.ends_with("/props");
        self->set_reported_context(*tokens,
                                   fmt::format("GET {} {}", url, props ? "n_ctx" : "max_model_len"));
        co_return;
      }
    }
    // No URL gave a size. Zero puts the configured context back in force, also when an earlier
    // check had learned one.
    self->set_reported_context(0, {});
  };
  asio::co_spawn(executor_, run(shared_from_this(), std::move(urls)), asio::detached);
}

// Zero tokens mean "none reported". The status then shows the configured size, while
// reported_context_ keeps the raw 0, so the two can differ. Logs on the first call and afterwards
// only when the size or its source changes.
void LocalModelCheck::set_reported_context(std::uint64_t tokens, std::string source) {
  std::uint64_t in_force = tokens != 0 ? tokens : configured_context_;
  if (tokens == 0) source = "llm.max-context";
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = !context_logged_ || status_.context_tokens != in_force || status_.context_source != source;
    context_logged_ = true;
    status_.context_tokens = in_force;
    status_.context_source = source;
    reported_context_.store(tokens, std::memory_order_relaxed);
  }
  if (!changed) return;
  if (tokens != 0) {
    log::info(kTarget, "Local model context: {} tokens, reported by the local server ({}); local "
              "routing budgets three quarters of it", in_force, source);
  } else {
    log::info(kTarget, "Local model context: {} tokens from llm.max-context (the local server at {} "
              "reports none); local routing budgets three quarters of it", in_force,
              debug_quote(endpoint_));
  }
}

// Fills in the executor, interval and limit before posting the first check, which reads them.
void LocalModelCheck::start(boost::asio::any_io_executor executor,
                            std::chrono::milliseconds interval, std::chrono::milliseconds limit) {
  executor_ = std::move(executor);
  interval_ = interval;
  limit_ = limit;
  timer_ = std::make_unique<boost::asio::steady_timer>(executor_);
  boost::asio::post(executor_, [self = shared_from_this()] { self->check_now(); });
}

// Needs start to have run, as it posts to the executor set there. The flag matters besides the
// cancel: a probe still under way, or a timer handler already queued, sees it and does not begin
// another round.
void LocalModelCheck::stop() {
  stopped_ = true;
  boost::asio::post(executor_, [self = shared_from_this()] {
    if (self->timer_) self->timer_->cancel();
  });
}

void LocalModelCheck::check_now() {
  if (stopped_) return;
  // Nothing can be probed, but the failure is recorded each round, so the status and its time stay
  // current.
  if (!target_) {
    record(false, "not an http:// or https:// URL");
    schedule();
    return;
  }
  probe_tcp(executor_, *target_, limit_, [self = shared_from_this()](const ProbeOutcome& outcome) {
    switch (outcome.kind) {
      case ProbeOutcome::Kind::Reachable: self->record(true, {}); break;
      case ProbeOutcome::Kind::Unreachable: self->record(false, outcome.reason); break;
      case ProbeOutcome::Kind::TimedOut:
        self->record(false, "no answer within " + std::to_string(self->limit_.count()) + " ms");
        break;
    }
    // The probe reports on its own strand; the timer lives on the executor.
    boost::asio::post(self->executor_, [self] { self->schedule(); });
  });
}

// An interval of zero or less means a single check with no repeats.
void LocalModelCheck::schedule() {
  if (stopped_ || interval_.count() <= 0) return;
  timer_->expires_after(interval_);
  timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // A cancelled wait arrives with an error and ends the cycle.
    if (!ec) self->check_now();
  });
}

// Decides under the lock what has changed, then logs and starts the fetch after releasing it. A
// first check is logged only if it failed; later ones only when the state flips, so an outage does
// not repeat its message every interval.
void LocalModelCheck::record(bool answered, std::string reason) {
  bool first = false;
  bool changed = false;
  bool learn_context = false;
  {
    std::lock_guard lock(mutex_);
    first = !status_.checked;
    changed = status_.answered != answered;
    // The server may have come back with another context: ask again.
    learn_context = ask_context_ && answered && (first || changed);
    status_.checked = true;
    status_.answered = answered;
    status_.checked_at_ms = unix_millis();
    status_.reason = reason;
    down_.store(!answered, std::memory_order_relaxed);
  }
  if (learn_context) fetch_context();
  // The exchange clears the flag and tells whether it was set, so the return is logged once and
  // the next outage can warn again.
  if (answered && falling_back_.exchange(false, std::memory_order_relaxed)) {
    log::info(kTarget, "The local model answers again at {}: requests meant for it go to it again",
              debug_quote(endpoint_));
  }
  if (first) {
    if (!answered) {
      log::warn(kTarget,
                "Nothing answers at the local model endpoint ({}): llm.endpoint is {}; start the "
                "local model server there or change llm.endpoint",
                reason, debug_quote(endpoint_));
    }
  } else if (changed) {
    if (answered) {
      log::info(kTarget, "The local model endpoint answers again: {}", debug_quote(endpoint_));
    } else {
      log::warn(kTarget, "The local model endpoint stopped answering ({}): llm.endpoint is {}",
                reason, debug_quote(endpoint_));
    }
  }
}

void LocalModelCheck::note_fallback() {
  // Only the call that turns the flag on goes on to log; the rest return here until record sees an
  // answer and clears it.
  if (falling_back_.exchange(true, std::memory_order_relaxed)) return;
  log::warn(kTarget,
            "The local model at {} cannot be reached: requests meant for it go to the remote API "
            "until it answers (routing.local-unavailable-fallback-to-remote)",
            debug_quote(endpoint_));
}

// Returns a copy made under the lock, so its fields belong together even if a check finishes right
// after.
LocalModelCheck::Status LocalModelCheck::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace kestrane::metrics
