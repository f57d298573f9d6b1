// Until the shared local route is available every Responses request goes remote.
#include "server/responses_local.hpp"

namespace kestrane {

boost::asio::awaitable<std::optional<http::Response>> try_local_responses(
    std::shared_ptr<const AppState>, const JsonValue&, bool, LocalReason) {
  co_return std::nullopt;
}

}  // namespace kestrane
