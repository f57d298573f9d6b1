// A proxy server run inside a test process, on the test's io_context.
#include "support/server_runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>

#include "server/server.hpp"

namespace kestrane::testing {

std::optional<std::future<std::uint16_t>> spawn_server(boost::asio::io_context& ioc, const Config& config) {
  auto server = Server::create(config, ioc.get_executor());
  if (!server.ok()) {
    ADD_FAILURE() << server.error().debug();
    return std::nullopt;
  }
  auto bound = std::make_shared<std::promise<std::uint16_t>>();
  auto future = bound->get_future();
  boost::asio::co_spawn(
      ioc,
      [s = std::move(server).value(), bound]() mutable -> boost::asio::awaitable<void> {
        // A named callback: g++ 12 destroys a temporary in an awaited call twice
        // when the frame is destroyed while suspended.
        Server::ListeningCallback on_listening = [bound](const boost::asio::ip::tcp::endpoint& e) {
          bound->set_value(e.port());
        };
        auto result = co_await Server::run(std::move(s), std::move(on_listening));
        if (!result.ok()) ADD_FAILURE() << "server ended: " << result.error().debug();
      },
      boost::asio::detached);
  return future;
}

}  // namespace kestrane::testing
