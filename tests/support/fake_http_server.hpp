// An in-process HTTP/1.1 server on 127.0.0.1 for tests: scripted replies,
// streamed and broken bodies, silent servers, and a record of what it saw.
//
// It runs on its own thread and io_context and shares no code with the
// product's transport, so it can test that transport. Typical use:
//
//   FakeHttpServer upstream([](const RecordedRequest& r) {
//     return FakeReply::json(200, R"({"ok":true})");
//   });
//   upstream.start();
//   ... point the code under test at upstream.url("/v1/chat/completions") ...
//   ASSERT_TRUE(upstream.wait_for_requests(1));
//   EXPECT_EQ(upstream.requests()[0].body, "...");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::testing {

using namespace std::chrono_literals;

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;                                         // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;   // names lower-cased, in order
  std::string body;                                           // de-chunked when sent chunked
  std::size_t connection = 0;                                 // 1-based index of its connection

  // First header with this (lower-case) name, or nullptr.
  const std::string* header(std::string_view name) const;
};

// A piece of a streamed reply body, sent after waiting `delay`.
struct FakeChunk {
  std::string data;
  std::chrono::milliseconds delay{0};
};

// What the fake answers to one request.
struct FakeReply {
  enum class Framing {
    ContentLength,   // body or the sum of all chunks announced up front
    Chunked,         // transfer-encoding: chunked, terminating chunk at the end
    CloseDelimited,  // no length; the connection is closed after the last chunk
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  // Waited before anything (status line included) is sent.
  std::chrono::milliseconds delay{0};

  // A plain reply sends `body` with content-length. A streamed reply sends
  // `chunks` one by one (each after its delay) with the given framing.
  std::string body;
  bool streamed = false;
  std::vector<FakeChunk> chunks;
  Framing framing = Framing::ContentLength;

  // Streamed only: after this many chunks, close the connection without
  // finishing the body (no terminating chunk, fewer bytes than announced).
  std::optional<std::size_t> break_after;
  // Close with a TCP reset instead of an orderly close when breaking.
  bool reset_on_break = false;
  // Never send anything; hold the connection open until the client goes or the fake stops.
  bool never_answer = false;
  // Close the connection after this reply (also sends "connection: close").
  bool close_after = false;
  // Close the connection after this reply without saying so beforehand.
  bool close_silently_after = false;
  // Send nothing at all: close the connection right after reading the request
  // (with a reset when reset_on_break is set).
  bool drop = false;

  static FakeReply json(int status, std::string body);
  static FakeReply text(int status, std::string body);
  // A chunked stream of "text/event-stream" chunks.
  static FakeReply stream(std::vector<FakeChunk> chunks, Framing framing = Framing::Chunked);
  static FakeReply hang();
  static FakeReply dropped(bool reset = false);

  FakeReply& with_header(std::string name, std::string value);
  FakeReply& with_delay(std::chrono::milliseconds d);
  FakeReply& break_after_chunks(std::size_t n, bool reset = false);
};

class FakeHttpServer {
 public:
  // Called on the fake's own thread for each request.
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Without a handler every request gets 200 with the JSON body "{}".
  explicit FakeHttpServer(Handler handler = {});
  ~FakeHttpServer();  // stops
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Binds 127.0.0.1 port 0 and starts serving on a new thread.
  void start();
  // Closes every connection and joins the thread. Idempotent.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path = "") const;

  // Replaces the handler for requests that arrive from now on.
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits (bounded) until at least n requests have been received.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = 5s) const;

  // Replies the client cut short: it closed its connection before the reply
  // was complete (including while the fake held back a never-answer reply).
  std::size_t client_disconnects() const;
  bool wait_for_client_disconnects(std::size_t n, std::chrono::milliseconds timeout = 5s) const;
  // When the client cut short a reply on this connection (RecordedRequest::connection).
  std::optional<std::chrono::steady_clock::time_point> disconnected_at(std::size_t connection) const;

  // Replies fully sent.
  std::size_t replies_completed() const;
  bool wait_for_replies_completed(std::size_t n, std::chrono::milliseconds timeout = 5s) const;

  // TCP connections accepted so far (shows connection reuse).
  std::size_t connection_count() const;
  // Connections currently open.
  std::size_t open_connections() const;

  // Total body bytes written for streamed replies (for back-pressure checks).
  std::size_t streamed_bytes_sent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A 127.0.0.1 port where nothing listens (bound to port 0, then closed), for
// "connection refused" tests.
std::uint16_t unused_port();

}  // namespace kestrane::testing
