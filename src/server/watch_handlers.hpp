// The observability routes: /ready, /metrics and /dashboard.
#pragma once

#include "http/message.hpp"

namespace kestrane {
struct AppState;
}

namespace kestrane::metrics {

// 200 when the last check of the local model endpoint connected, else 503;
// a small JSON document says which and when.
http::Response ready_handler(const AppState& state);
// The Prometheus text exposition.
http::Response metrics_handler(const AppState& state);
// The self-contained dashboard page.
http::Response dashboard_handler();

class RecentRequests;
// {"requests":[...]}, newest first: at most `limit` records (default all
// kept); with `minutes` (1 to 60), also the summary of that many minutes.
// A parameter that is not such a number gets 400. Null `recent`: none kept.
http::Response requests_handler(const RecentRequests* recent, const http::Request& request);

}  // namespace kestrane::metrics
