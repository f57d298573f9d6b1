// Whether the local model endpoint answers, checked off the request path.
#include "metrics/local_check.hpp"

#include <boost/asio/post.hpp>

#include "error/error_source.hpp"
#include "log/log.hpp"
#include "core/probe.hpp"

namespace kestrane::metrics {

namespace {
constexpr std::string_view kTarget = "kestrane";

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

LocalModelCheck::LocalModelCheck(std::string endpoint)
    : endpoint_(std::move(endpoint)), target_(url_authority(endpoint_)) {}

void LocalModelCheck::start(boost::asio::any_io_executor executor,
                            std::chrono::milliseconds interval, std::chrono::milliseconds limit) {
  executor_ = std::move(executor);
  interval_ = interval;
  limit_ = limit;
  timer_ = std::make_unique<boost::asio::steady_timer>(executor_);
  boost::asio::post(executor_, [self = shared_from_this()] { self->check_now(); });
}

void LocalModelCheck::stop() {
  stopped_ = true;
  boost::asio::post(executor_, [self = shared_from_this()] {
    if (self->timer_) self->timer_->cancel();
  });
}

void LocalModelCheck::check_now() {
  if (stopped_) return;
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

void LocalModelCheck::schedule() {
  if (stopped_ || interval_.count() <= 0) return;
  timer_->expires_after(interval_);
  timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->check_now();
  });
}

void LocalModelCheck::record(bool answered, std::string reason) {
  bool first = false;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    first = !status_.checked;
    changed = status_.answered != answered;
    status_.checked = true;
    status_.answered = answered;
    status_.checked_at_ms = unix_millis();
    status_.reason = reason;
    down_.store(!answered, std::memory_order_relaxed);
  }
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
  if (falling_back_.exchange(true, std::memory_order_relaxed)) return;
  log::warn(kTarget,
            "The local model at {} cannot be reached: requests meant for it go to the remote API "
            "until it answers (routing.local-unavailable-fallback-to-remote)",
            debug_quote(endpoint_));
}

LocalModelCheck::Status LocalModelCheck::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace kestrane::metrics
