// Whether the local model endpoint answers: a TCP connection to its host and
// port, tried at start-up and then at a fixed interval, off the request path.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::metrics {

// "host:port" of an http(s) URL ("[v6]:port" for a bracketed address), the
// port defaulting to the scheme's; nullopt when the text is not such a URL.
std::optional<std::string> url_authority(std::string_view url);

// Where the local server reports its context, for an endpoint URL: the URL up
// to its "/v1" path segment (or its authority), followed by "/props" (the
// llama.cpp server) and "/v1/models" (servers that give max_model_len).
// Empty for a URL that is not http://.
std::vector<std::string> context_urls(std::string_view endpoint);
// The context a document of one of those URLs reports: "n_ctx" or
// "default_generation_settings"."n_ctx" (/props), the first "max_model_len"
// among "data" (/v1/models). nullopt when it gives none.
std::optional<std::uint64_t> reported_context_in(std::string_view body);

class LocalModelCheck : public std::enable_shared_from_this<LocalModelCheck> {
 public:
  // `endpoint` is llm.endpoint, named in the log lines; `configured_context`
  // is llm.max-context, used while the local server reports none; with
  // `ask_context` the server is asked for its context whenever it starts answering.
  explicit LocalModelCheck(std::string endpoint, std::uint64_t configured_context = 8192,
                           bool ask_context = false);

  // Starts the checks on their own task: the first at once, then one every
  // `interval`, each given `limit`. Returns immediately. The first failure
  // logs a WARN line naming llm.endpoint; later changes log one line each.
  void start(boost::asio::any_io_executor executor,
             std::chrono::milliseconds interval = std::chrono::seconds(10),
             std::chrono::milliseconds limit = std::chrono::seconds(2));
  // Stops the periodic checks (the timer holds the object alive until then).
  void stop();

  struct Status {
    bool checked = false;        // a check has finished
    bool answered = false;       // the last finished check connected
    std::int64_t checked_at_ms = 0;  // wall clock of that check, Unix milliseconds
    std::string reason;          // why the last check failed
    // The local context the routing budgets against, and where it came from:
    // "GET <url> n_ctx" when the local server reported it, else "llm.max-context".
    std::uint64_t context_tokens = 0;
    std::string context_source;
  };
  Status status() const;

  // What requests learn between checks. A request whose connection to the
  // endpoint failed reports it, so that the next ones do not wait for the same
  // failed connect; one that got an answer reports that.
  void report_unreachable(std::string reason) { record(false, std::move(reason)); }
  void report_answered() {
    if (down_.load(std::memory_order_relaxed)) record(true, {});
  }
  // The last check or request found the endpoint not answering. Lock-free.
  bool known_down() const { return down_.load(std::memory_order_relaxed); }
  // A request meant for the local model goes remote because it is down; the
  // first one after the endpoint answered logs one WARN line.
  void note_fallback();
  const std::string& endpoint() const { return endpoint_; }

  // The context the local server reported when it last answered; 0 while it
  // reported none. Lock-free.
  std::uint64_t reported_context() const { return reported_context_.load(std::memory_order_relaxed); }
  // Takes a reported context (0: none) with where it came from; logs the
  // context in force when it changes.
  void set_reported_context(std::uint64_t tokens, std::string source);

 private:
  void check_now();
  void schedule();
  void record(bool answered, std::string reason);
  void fetch_context();

  std::string endpoint_;
  std::optional<std::string> target_;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::chrono::milliseconds interval_{0};
  std::chrono::milliseconds limit_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> down_{false};
  std::atomic<bool> falling_back_{false};
  std::uint64_t configured_context_;
  bool ask_context_;
  std::atomic<std::uint64_t> reported_context_{0};
  bool context_logged_ = false;  // guarded by mutex_

  mutable std::mutex mutex_;  // guards the status; taken only by checks and /ready
  Status status_;
};

}  // namespace kestrane::metrics
