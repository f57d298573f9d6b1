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

}  // namespace kestrane::metrics
