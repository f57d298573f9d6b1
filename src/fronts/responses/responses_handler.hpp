// The Responses API front: "/v1/responses", relayed to the remote API or
// answered by the local model through chat completions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "core/relay_stream.hpp"
#include "core/stats.hpp"
#include "core/timing.hpp"

namespace kestrane {

// Reads, counts and logs a Responses request and answers it; every failure
// becomes a Responses error body ({"error":{"message","type","code",...}}).
boost::asio::awaitable<http::Response> responses_handler(std::shared_ptr<const AppState> state,
                                                         http::Request request);

// A reply in the Responses error shape.
http::Response responses_error(int status, std::string_view message, std::string_view code);
// The same for an error of the proxy (its status, message and lower-cased code).
http::Response responses_error(const Error& error);

// A fresh "resp_" followed by 32 random hexadecimal digits.
std::string new_response_id();

// The remote API's events as the relay reads them.
std::unique_ptr<StreamEvents> responses_relay_events();

// The relayed event stream of the remote API: bytes pass as received (whole
// lines at a time), the usage of the final event is counted, and a stream that
// breaks or stops before its final event ends with an "error" event.
std::unique_ptr<http::BodyStream> make_relay_stream(std::unique_ptr<http::BodyStream> inner,
                                                    std::string model,
                                                    std::shared_ptr<StatsCell> stats,
                                                    Clock::time_point sent_at,
                                                    PricingConfig prices);

// The local model's chat event stream as a Responses event stream.
std::unique_ptr<http::BodyStream> make_local_stream(std::unique_ptr<http::BodyStream> inner,
                                                    std::string model,
                                                    std::shared_ptr<StatsCell> stats,
                                                    std::string response_id, PricingConfig prices,
                                                    std::shared_ptr<ToolCallSides> local_calls,
                                                    Clock::time_point sent_at,
                                                    std::chrono::seconds keepalive);

}  // namespace kestrane
