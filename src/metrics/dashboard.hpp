// The live dashboard: one self-contained HTML page (styles and script inline)
// that reads /stats, /metrics and /requests of the proxy that serves it, every
// second, and draws the last hour in plain SVG.
#pragma once

#include <string_view>

namespace kestrane::metrics {

std::string_view dashboard_page();

}  // namespace kestrane::metrics
