// The observability routes: /ready, /metrics and /dashboard.
#include "server/watch_handlers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "error/error.hpp"
#include "metrics/dashboard.hpp"
#include "metrics/exposition.hpp"
#include "metrics/recent_requests.hpp"
#include "server/app_state.hpp"

namespace kestrane::metrics {

http::Response ready_handler(const AppState& state) {
  LocalModelCheck::Status status = state.local_check->status();
  return http::Response::json(status.answered ? 200 : 503,
                              ready_document(status, state.local_check->endpoint()));
}

http::Response metrics_handler(const AppState& state) {
  http::Response reply;
  reply.status = 200;
  reply.headers.push_back({"content-type", kExpositionContentType});
  reply.body = exposition(state.config, *state.requests_processed, *state.stats, registry(),
                          state.local_check.get());
  return reply;
}

http::Response dashboard_handler() {
  http::Response reply;
  reply.status = 200;
  reply.headers.push_back({"content-type", "text/html; charset=utf-8"});
  reply.headers.push_back({"cache-control", "no-cache"});
  reply.body = std::string(dashboard_page());
  return reply;
}

namespace {

// A query parameter that must be a decimal number in [low, high] when present.
std::optional<std::size_t> bounded_parameter(const http::Request& request, std::string_view name,
                                             std::size_t low, std::size_t high,
                                             std::optional<std::string>& problem) {
  std::optional<std::string_view> text = http::query_parameter(request.target, name);
  if (!text) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size() || value < low ||
      value > high) {
    problem = fmt::format("the query parameter `{}` must be a whole number from {} to {}", name,
                          low, high);
    return std::nullopt;
  }
  return value;
}

}  // namespace

http::Response requests_handler(const RecentRequests* recent, const http::Request& request) {
  std::optional<std::string> problem;
  auto limit = bounded_parameter(request, "limit", 0, std::numeric_limits<std::uint32_t>::max(), problem);
  auto minutes = bounded_parameter(request, "minutes", 1, RecentRequests::kMinutesKept, problem);
  if (problem) {
    Error error = Error::invalid_request(*problem);
    return http::Response::json(error.http_status(), error.reply_body());
  }
  std::vector<RequestRecord> records;
  std::optional<std::vector<MinuteSummary>> summary;
  std::optional<DaySummary> today;
  if (recent != nullptr) {
    records = recent->newest(limit.value_or(recent->capacity()));
    if (minutes) {
      const auto now = std::chrono::system_clock::now();
      summary = recent->minutes(now, *minutes);
      today = recent->today(now);
    }
  } else if (minutes) {
    summary.emplace();
  }
  return http::Response::json(200, requests_document(records, summary, today));
}

}  // namespace kestrane::metrics
