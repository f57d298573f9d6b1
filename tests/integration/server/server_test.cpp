// Server::create's bind address rules and Server::run's bind failure.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "log/log.hpp"

namespace kestrane {
namespace {

using boost::asio::ip::tcp;

// Checks that only a literal IP address with a port is accepted. Good addresses must come back
// unchanged from endpoint_text, brackets included. The bad ones are a host name, which is not
// resolved, two addresses without a port and an empty string. The io_context is never run, so the
// errors come from create itself.
TEST(ServerTest, BindAddressMustBeAnIpSocketAddress) {
  boost::asio::io_context ioc;
  for (const char* ok : {"0.0.0.0:9000", "[::]:9000", "127.0.0.1:8080"}) {
    Config config;
    config.server.bind = ok;
    auto server = Server::create(config, ioc.get_executor());
    ASSERT_TRUE(server.ok()) << ok << ": " << server.error().debug();
    EXPECT_EQ(endpoint_text(server->addr()), ok);
  }
  for (const char* bad : {"localhost:8080", "127.0.0.1", "", "[::1]"}) {
    Config config;
    config.server.bind = bad;
    auto server = Server::create(config, ioc.get_executor());
    ASSERT_FALSE(server.ok()) << bad;
    EXPECT_EQ(server.error().debug(),
              "Config(Validation(\"Invalid bind address: invalid socket address syntax\"))");
    EXPECT_EQ(server.error().display(),
              "Configuration error: Invalid configuration: Invalid bind address: invalid socket "
              "address syntax");
  }
}

TEST(ServerTest, BindFailureIsAnIoErrorAfterTheStartLine) {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port; the acceptor holds it to the end of the test, so the
  // server's own bind must fail.
  tcp::acceptor taken(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  Config config;
  config.server.bind = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto server = Server::create(config, ioc.get_executor());
  ASSERT_TRUE(server.ok());
  log::Capture capture;
  // Stays empty if run never returns, which tells a hang from a reported error.
  std::optional<Result<Unit>> result;
  boost::asio::co_spawn(
      ioc,
      [&, s = std::move(server).value()]() mutable -> boost::asio::awaitable<void> {
        result.emplace(co_await Server::run(std::move(s)));
      },
      boost::asio::detached);
  // Returns as soon as the coroutine has ended; five seconds is only the upper limit.
  ioc.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind(), Error::Kind::Io);
  // Comparing the whole list proves that the start line is logged despite the failure, and that no
  // other Info line follows it from this target.
  EXPECT_EQ(capture.messages(log::Level::Info, "kestrane::server"),
            std::vector<std::string>{"Starting KESTRANE proxy server on " + config.server.bind});
}

}  // namespace
}  // namespace kestrane
