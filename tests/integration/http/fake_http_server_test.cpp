// Self-test of the fake HTTP server, with a raw blocking socket as the client.
#include "support/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>

namespace kestrane::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// All calls are synchronous, so io_ is never run. It is declared before socket_ because the socket
// is built on it and must be destroyed first.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the server closes.
  std::string read_to_end() {
    std::string out;
    // A normal close by the server is reported as an end-of-file error. Taking it into ec keeps
    // read() from throwing, and the bytes collected up to then are returned.
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }
  // Reads until `out` holds `marker`.
  std::string read_until(std::string_view marker) {
    // The result can hold bytes beyond the marker, and these are not kept for the next call. If
    // the connection ends first, the text so far is returned without the marker, so callers check
    // the contents.
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      boost::system::error_code ec;
      auto n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
  void close() { socket_.close(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

TEST(FakeHttpServer, RecordsRequestAndSendsPlainReply) {
  FakeHttpServer server([](const RecordedRequest& r) {
    return FakeReply::json(201, "{\"echo\":\"" + r.body + "\"}").with_header("x-test", "1");
  });
  server.start();
  RawClient client(server.port());
  // Content-Length matches the 5 bytes of "hello", and Connection: close makes the server end the
  // connection after its reply, which read_to_end() relies on.
  client.send("POST /v1/chat?x=1 HTTP/1.1\r\nHost: a\r\nX-Mixed-Case: Value\r\nContent-Length: 5\r\n"
              "Connection: close\r\n\r\nhello");
  const std::string reply = client.read_to_end();
  // The status line is 22 bytes long with its line break. The body {"echo":"hello"} has 16, the
  // number expected in content-length and used to cut off the tail.
  EXPECT_EQ(reply.substr(0, 22), "HTTP/1.1 201 Created\r\n");
  EXPECT_NE(reply.find("x-test: 1\r\n"), std::string::npos);
  EXPECT_NE(reply.find("content-length: 16\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 16), "{\"echo\":\"hello\"}");

  ASSERT_TRUE(server.wait_for_requests(1));
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat?x=1");
  EXPECT_EQ(req.body, "hello");
  ASSERT_NE(req.header("x-mixed-case"), nullptr);
  EXPECT_EQ(*req.header("X-Mixed-Case"), "Value");
  EXPECT_TRUE(server.wait_for_replies_completed(1));
}

TEST(FakeHttpServer, KeepsConnectionAliveAndDechunksRequestBodies) {
  FakeHttpServer server;
  server.start();
  RawClient client(server.port());
  // The chunks of 3 and 2 bytes must be recorded as the plain body "abcde"; the zero-length chunk
  // ends the request.
  client.send("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // The connection stays open after the reply, so reading to the end would block. Reading stops at
  // the body "{}" instead.
  EXPECT_NE(client.read_until("{}").find("200 OK"), std::string::npos);
  client.send("GET /b HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.read_until("{}").find("200 OK"), std::string::npos);
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(server.requests()[0].body, "abcde");
  EXPECT_EQ(server.requests()[1].target, "/b");
  EXPECT_EQ(server.requests()[1].connection, 1u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(FakeHttpServer, StreamsChunksInEachFraming) {
  struct Case {
    FakeReply::Framing framing;
    std::string expected_body;
  };
  const Case cases[] = {
      {FakeReply::Framing::Chunked, "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {FakeReply::Framing::ContentLength, "abcde"},
      {FakeReply::Framing::CloseDelimited, "abcde"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const RecordedRequest&) {
      auto r = FakeReply::stream({{"ab", {}}, {"cde", 30ms}}, c.framing);
      // Without this the connection would stay open in the chunked and content-length framings,
      // and read_to_end() would not return.
      r.close_after = true;
      return r;
    });
    server.start();
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    const std::string reply = client.read_to_end();
    const auto body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.expected_body);
    // Counts 2 + 3 bytes of payload; the sizes and line breaks of the chunked framing are not
    // included.
    EXPECT_EQ(server.streamed_bytes_sent(), 5u);
  }
}

TEST(FakeHttpServer, BreaksStreamWithoutTerminatingChunk) {
  FakeHttpServer server([](const RecordedRequest&) {
    return FakeReply::stream({{"one", {}}, {"two", {}}, {"three", {}}}).break_after_chunks(2);
  });
  server.start();
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  const std::string reply = client.read_to_end();
  // The second chunk arrives complete with its framing, then the stream stops: neither the third
  // chunk nor the closing zero-length one may appear.
  EXPECT_NE(reply.find("3\r\ntwo\r\n"), std::string::npos);
  EXPECT_EQ(reply.find("three"), std::string::npos);
  EXPECT_EQ(reply.find("0\r\n\r\n"), std::string::npos);
  // The server broke off here, and its own close must not be counted as a client leaving.
  EXPECT_EQ(server.client_disconnects(), 0u);
}

TEST(FakeHttpServer, ReportsClientThatLeavesBeforeTheReply) {
  FakeHttpServer server([](const RecordedRequest& r) {
    if (r.target == "/hang") return FakeReply::hang();
    return FakeReply::stream({{"a", {}}, {"b", 10s}});
  });
  server.start();
  for (const char* target : {"/hang", "/slow-stream"}) {
    RawClient client(server.port());
    client.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
    // The request count runs on across both rounds, so "/hang" waits for 1 and "/slow-stream" for
    // 2. Closing before the request was recorded would not test a client that leaves while its
    // reply is pending.
    ASSERT_TRUE(server.wait_for_requests(target[1] == 'h' ? 1 : 2));
    client.close();
  }
  EXPECT_TRUE(server.wait_for_client_disconnects(2));
  EXPECT_EQ(server.replies_completed(), 0u);
}

TEST(FakeHttpServer, StopEndsHangingConnections) {
  FakeHttpServer server([](const RecordedRequest&) { return FakeReply::hang(); });
  server.start();
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  // Waiting for the request makes sure that stop() meets a connection already hanging in its
  // handler's reply.
  ASSERT_TRUE(server.wait_for_requests(1));
  server.stop();
  // An empty result means that the connection ended without a single byte of a reply; if stop()
  // left it open, this read would block.
  EXPECT_EQ(client.read_to_end(), "");
}

TEST(FakeHttpServer, UnusedPortRefusesConnections) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // The overload with an error code is used because a refused connection is the expected result
  // and should not throw.
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), unused_port()), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace kestrane::testing
