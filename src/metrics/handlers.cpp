// The observability routes: /ready, /metrics and /dashboard.
#include "metrics/handlers.hpp"

#include "metrics/dashboard.hpp"
#include "metrics/exposition.hpp"
#include "server/app_state.hpp"

namespace kestrane::metrics {

// Builds the replies of the three routes from state already gathered; no request here waits for a
// check. The ready route takes one status copy so that code and body agree, and needs local_check
// to be set, while the metrics route passes it on as a pointer that may be null.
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
  // Browsers may store the page but must revalidate it before showing it again.
  reply.headers.push_back({"cache-control", "no-cache"});
  reply.body = std::string(dashboard_page());
  return reply;
}

}  // namespace kestrane::metrics
