// The events of a streamed chat completion, as the relay reads them: usage
// picked out of the data lines, the proxy's own usage event held back, the
// end at "[DONE]".
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/relay_stream.hpp"

namespace kestrane {

// The usage of one event's data (prompt and completion tokens, both
// non-negative integers, not both 0), and whether the event only reports
// usage (an empty "choices" list beside a "usage" object).
struct ChatEventUsage {
  std::optional<StreamUsage> usage;
  bool usage_only = false;
};
ChatEventUsage read_chat_event_usage(std::string_view data);

// `drop_usage_event`: the proxy, not the client, asked for usage, so the
// event that only reports it is counted but not relayed.
std::unique_ptr<StreamEvents> chat_stream_events(bool drop_usage_event);

}  // namespace kestrane
