// The live dashboard: one self-contained HTML page (styles and script inline)
// that reads /stats and /metrics of the proxy that serves it, every second.
#pragma once

#include <string_view>

namespace kestrane::metrics {

std::string_view dashboard_page();

}  // namespace kestrane::metrics
