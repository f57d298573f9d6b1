// What every request handler shares: configuration, pipeline, outbound client and counters.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "config/config.hpp"
#include "error/result.hpp"
#include "guard/guard.hpp"
#include "http/client.hpp"
#include "intent/tool_call_sides.hpp"
#include "metrics/local_check.hpp"
#include "metrics/recent_requests.hpp"
#include "pipeline/pipeline.hpp"
#include "core/stats.hpp"

namespace kestrane {

namespace images {
class ImageService;
}

// The configuration and the pipeline belong to one value and are read-only
// after construction; the client and both counters are shared by every copy.
struct AppState {
  Config config;
  Pipeline pipeline;
  std::shared_ptr<http::Client> client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<StatsCell> stats;
  // Whether the local model endpoint answers; started by Server::run.
  std::shared_ptr<metrics::LocalModelCheck> local_check;
  // Null when the egress guard is off.
  std::shared_ptr<const guard::EgressGuard> egress_guard;
  // The last requests, for /requests and the dashboard.
  std::shared_ptr<metrics::RecentRequests> recent_requests;
  // Null when the image pipeline is off.
  std::shared_ptr<images::ImageService> images;
  // Which side made each tool call, so that its answer goes back there.
  std::shared_ptr<ToolCallSides> tool_call_sides = std::make_shared<ToolCallSides>();

  // A copy whose pipeline is built anew from the copied configuration; the
  // client and counters are shared with this one.
  Result<AppState> clone(boost::asio::any_io_executor executor) const;
};

// Settings of the shared outbound client for a configuration.
http::ClientOptions outbound_client_options(const Config& config);

}  // namespace kestrane
