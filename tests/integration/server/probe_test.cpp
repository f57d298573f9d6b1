// The upstream reachability probe against listeners on 127.0.0.1.
#include "core/probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <thread>

#include "log/log.hpp"
#include "support/fake_http_server.hpp"

namespace kestrane {
namespace {

using boost::asio::ip::tcp;

// Runs the context until a server line appears (bounded) and returns the lines.
std::vector<std::string> run_until_line(boost::asio::io_context& ioc, const log::Capture& capture,
                                        std::chrono::milliseconds limit = std::chrono::seconds(8)) {
  // Uses the steady clock, so a change of the system time can neither cut the wait short nor
  // stretch it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> all;
  while (std::chrono::steady_clock::now() < deadline) {
    ioc.restart();  // a context that ran out of work stays stopped otherwise
    ioc.run_for(std::chrono::milliseconds(20));
    // records() gives the whole capture each time, so without clearing, the same line would be
    // collected again in each round.
    all.clear();
    for (const auto& r : capture.records()) {
      // Other lines from the server target are passed over, so the callers can insist on exactly
      // one probe line.
      if (r.target == "kestrane::server" && r.message.rfind("TCP probe", 0) == 0) {
        all.push_back(r.message);
      }
    }
    if (!all.empty()) break;
  }
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(50));  // let the other branch finish quietly
  return all;
}

TEST(ProbeTest, ListeningHostIsReachable) {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. This constructor already listens, and the kernel
  // completes connections by itself, so the probe succeeds without an accept.
  tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  const std::string targets[] = {"127.0.0.1:" + port, "localhost:" + port};
  for (const std::string& target : targets) {
    // A new capture for each target, so that the line of the previous one does not count towards
    // the single line expected.
    log::Capture capture;
    // The probe gets nothing but the executor; its asynchronous work moves on while run_until_line
    // runs the context.
    probe_upstream(ioc.get_executor(), target);
    auto lines = run_until_line(ioc, capture);
    ASSERT_EQ(lines.size(), 1u) << target;
    EXPECT_EQ(lines[0], "TCP probe " + target + " → reachable");
    EXPECT_TRUE(capture.contains(log::Level::Info, "kestrane::server", lines[0]));
  }
}

TEST(ProbeTest, FailuresAreUnreachableWithADescription) {
  const std::string closed = std::to_string(testing::unused_port());
  const std::string cases[] = {
      "127.0.0.1:" + closed,        // refused
      "[::1]:" + closed,            // refused, or no IPv6 loopback
      "127.0.0.1:" + closed + ":443",  // host part holds a port: cannot resolve
      "localhost:99999",            // port out of range
      "no-colon-here",
  };
  for (const std::string& target : cases) {
    // Each case has its own context, so work left over from one target cannot log into the capture
    // of the next.
    boost::asio::io_context ioc;
    log::Capture capture;
    probe_upstream(ioc.get_executor(), target);
    auto lines = run_until_line(ioc, capture);
    ASSERT_EQ(lines.size(), 1u) << target;
    const std::string prefix = "TCP probe " + target + " → unreachable: ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // Some description must follow the prefix, but its text is left open because it differs with
    // the cause and the system.
    EXPECT_GT(lines[0].size(), prefix.size()) << lines[0];
    EXPECT_TRUE(capture.contains(log::Level::Error, "kestrane::server", lines[0]));
  }
}

TEST(ProbeTest, TwoProbesGiveTwoLines) {
  boost::asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  log::Capture capture;
  probe_upstream(ioc.get_executor(), target);
  probe_upstream(ioc.get_executor(), target);
  // run_until_line would stop at the first line it sees, so the context runs for a fixed time that
  // leaves room for both probes.
  ioc.run_for(std::chrono::milliseconds(500));
  EXPECT_EQ(capture.messages(log::Level::Info, "kestrane::server"),
            (std::vector<std::string>{"TCP probe " + target + " → reachable",
                                      "TCP probe " + target + " → reachable"}));
}

TEST(ProbeTest, TimeLimitEndsAHangingAttempt) {
  boost::asio::io_context ioc;
  // A listener whose accept queue is full drops further connection attempts,
  // so a connect to it hangs until the limit.
  tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // The constructor has already set a large backlog; listening again with 0 shrinks the queue to
  // the least the system allows.
  acceptor.listen(0);
  const tcp::endpoint ep = acceptor.local_endpoint();
  // The sockets must stay open until the probe is over: closing them could free places in the
  // queue.
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  // Eight attempts are more than a queue of length 0 is expected to hold, and the exact number it
  // takes does not matter.
  for (int i = 0; i < 8; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->open(tcp::v4());
    // Without this the raw connect would block as soon as the queue is full. In this mode it
    // returns at once, so its result says nothing and is ignored.
    s->non_blocking(true);
    // A raw connect: asio's blocking connect would wait for the dropped handshake.
    auto addr = ep.data();
    (void)::connect(s->native_handle(), addr, static_cast<socklen_t>(ep.size()));
    fillers.push_back(std::move(s));
  }
  const std::string target = "127.0.0.1:" + std::to_string(ep.port());
  log::Capture capture;
  // The short limit keeps the test quick, and is well inside the 8 seconds that run_until_line
  // waits.
  probe_upstream_within(ioc.get_executor(), target, std::chrono::milliseconds(300));
  auto lines = run_until_line(ioc, capture);
  ASSERT_EQ(lines.size(), 1u);
  // How a full queue is treated is up to the kernel. If the connection went through, there was no
  // hanging attempt to test, so the test is skipped rather than failed.
  if (lines[0] == "TCP probe " + target + " → reachable") {
    GTEST_SKIP() << "this kernel accepted the connection despite the full queue";
  }
  EXPECT_EQ(lines[0], "TCP probe " + target + " → timed out (5s)");
}

// An address and a port are both required, and an IPv6 address must stand in brackets so that its
// colons are not mistaken for the one before the port.
TEST(ParseSocketAddressTest, LiteralAddressesOnly) {
  EXPECT_EQ(parse_socket_address("127.0.0.1:8080"),
            tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8080));
  EXPECT_EQ(parse_socket_address("[::]:9000"),
            tcp::endpoint(boost::asio::ip::make_address("::"), 9000));
  EXPECT_EQ(parse_socket_address("0.0.0.0:9000"),
            tcp::endpoint(boost::asio::ip::make_address("0.0.0.0"), 9000));
  // Covers a host name, a missing or empty port, 65536 as the first value past the 16-bit range,
  // signs, IPv6 without brackets or without a port, a three-part IPv4 address, and spaces at
  // either end.
  for (const char* bad : {"localhost:8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                          "127.0.0.1:-1", "127.0.0.1:+80", "::1:80", "[::1]", "[::1]80",
                          "1.2.3:80", " 127.0.0.1:80", "127.0.0.1:80 "}) {
    EXPECT_FALSE(parse_socket_address(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kestrane
