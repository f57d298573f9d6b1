// A proxy server run inside a test process, on the test's io_context.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <future>
#include <optional>

#include "config/config.hpp"

namespace kestrane::testing {

// Creates the server for `config` and spawns its serving coroutine on `ioc`;
// the future gets the bound port once it listens. A server that cannot be
// created (nullopt) or whose serving ends with an error fails the current test.
std::optional<std::future<std::uint16_t>> spawn_server(boost::asio::io_context& ioc, const Config& config);

}  // namespace kestrane::testing
