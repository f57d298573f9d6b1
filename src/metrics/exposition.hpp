// The Prometheus text exposition of the proxy's counters and measurements, and
// the small readiness document.
#pragma once

#include <string>

#include "metrics/local_check.hpp"
#include "metrics/metrics.hpp"

namespace kestrane {
struct Config;
class RequestCounter;
class StatsCell;
}  // namespace kestrane

namespace kestrane::metrics {

// Content type of the text exposition format, version 0.0.4.
inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every /stats counter, then the registry's histograms and counters, then the
// local model check. Families are written whole, each with HELP and TYPE.
std::string exposition(const Config& config, const RequestCounter& requests,
                       const StatsCell& stats, const Registry& registry,
                       const LocalModelCheck* local_check);

// {"checked_at":"<RFC 3339>"|null,"endpoint":"...","local_model":"answered"|"no answer"|"not checked yet",
//  "ready":true|false,"reason":"..."}; ready is whether the last check answered.
std::string ready_document(const LocalModelCheck::Status& status, const std::string& endpoint);

// Label value escaping of the exposition format: backslash, double quote, line feed.
std::string escape_label(std::string_view value);

}  // namespace kestrane::metrics
