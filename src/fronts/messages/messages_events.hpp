// The events of a streamed Messages reply: the remote API's own events
// relayed as received, or a chat stream converted to Messages events.
#pragma once

#include <memory>

#include "core/relay_stream.hpp"
#include "messages/messages.hpp"

namespace kestrane {

// The remote Messages API's events, relayed; usage read from message_start
// and message_delta; the end at message_stop (or the API's own error event).
std::unique_ptr<StreamEvents> messages_relay_events();

// A chat stream (the local model's, or a chat upstream's in translation)
// converted by `converter`; `start_at_once`: message_start goes out before the
// first event (the local model may read a long prompt first), and the
// keep-alive is the Messages ping.
std::unique_ptr<StreamEvents> messages_converted_events(messages::StreamConverter converter,
                                                        bool start_at_once);

}  // namespace kestrane
