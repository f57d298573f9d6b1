// The outbound client against the fake HTTP server: replies, streams,
// back-pressure, failures and their classification, aborts.
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <map>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/fault_upstream.hpp"

namespace kestrane::http {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::FakeChunk;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FaultUpstream;
using testing::RecordedRequest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls (bounded) until the condition holds.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds limit) {
  // The condition is tested before the clock, so one that already holds returns at once, whatever
  // the limit. After each 5 ms sleep it is tested again before the deadline is looked at, so a
  // change during the last sleep still counts.
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The test thread stays outside io_: it hands coroutines to run() and blocks, while the fixture's
// own threads do the client's work. A test may therefore pass a lambda that captures its locals by
// reference and is called on the spot, because the closure lives until the full expression ends,
// which is after run() has returned.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { make_client(ClientOptions{}); }

  void make_client(ClientOptions options) {
    // A test can call this again to swap in a client with other options. The threads are started
    // on the first call only and go on serving the same io_context.
    if (threads_.empty())
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto client = Client::create(io_.get_executor(), options);
    ASSERT_TRUE(client.ok()) << client.error();
    client_ = *client;
  }
  void TearDown() override {
    // The order matters: the client goes first, then the work guard, without which run() can
    // return once the remaining handlers are done. Joining before the guard is released would
    // block forever, and a thread still joinable at destruction would terminate the process.
    client_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Runs a coroutine on the test's io_context and waits (bounded) for it.
  template <class T>
  T run(awaitable<T> task) {
    // With use_future, an exception thrown inside the coroutine is stored and comes out of get()
    // on the test thread.
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(20s) != std::future_status::ready) {
      // There is no T to return here, and the unfinished coroutine may still refer to locals of
      // the test. Unwinding would leave it with dangling references, so the process ends instead.
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return future.get();
  }

  // Suspends just the calling coroutine. A std::this_thread sleep in its place would block one of
  // the two threads that also drive the client.
  static awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Declared first so that it is destroyed last: the work guard and the client are both built on
  // its executor.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, PostsJsonAndReadsWholeReply) {
  // A 401 is a delivered reply, not a failure: post() is expected to be ok() and to hand over
  // status, headers and body as they came.
  FakeHttpServer upstream([](const RecordedRequest&) {
    return FakeReply::json(401, R"({"error":"nope"})").with_header("X-Request-Id", "abc");
  });
  upstream.start();
  auto [status, body, request_id] = run([&]() -> awaitable<std::tuple<int, std::string, std::string>> {
    ClientRequest request{upstream.url("/v1/chat/completions"), {{"authorization", "Bearer sk-1"}}, R"({"a":1})"};
    auto response = co_await client_->post(std::move(request));
    EXPECT_TRUE(response.ok());
    // The ASSERT macros expand to a plain return, which a coroutine does not allow. Inside
    // coroutines the tests use EXPECT and then leave with co_return.
    if (!response.ok()) co_return std::tuple{0, std::string(), std::string()};
    auto all = co_await response->read_all();
    EXPECT_TRUE(all.ok());
    // The server sends the name as X-Request-Id and the lookup uses lower case, so the match must
    // not depend on the server's spelling.
    const std::string* id = find_header(response->headers, "x-request-id");
    co_return std::tuple{response->status, all.ok() ? *all : "", id ? *id : ""};
  }());
  EXPECT_EQ(status, 401);
  EXPECT_EQ(body, R"({"error":"nope"})");
  EXPECT_EQ(request_id, "abc");

  ASSERT_EQ(upstream.request_count(), 1u);
  const auto seen = upstream.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.body, R"({"a":1})");
  // The test passes an authorization header only, so the content type must have been added by the
  // client. The absent expect header means the body is not held back for a 100 Continue, and
  // without accept-encoding the client offers no compression.
  ASSERT_NE(seen.header("content-type"), nullptr);
  EXPECT_EQ(*seen.header("content-type"), "application/json");
  ASSERT_NE(seen.header("authorization"), nullptr);
  EXPECT_EQ(*seen.header("authorization"), "Bearer sk-1");
  EXPECT_EQ(seen.header("expect"), nullptr);
  EXPECT_EQ(seen.header("accept-encoding"), nullptr);
}

TEST_F(ClientTest, ReusesTheConnectionForSequentialRequests) {
  FakeHttpServer upstream;
  upstream.start();
  // An HTTP/1.1 connection is free for the next request only when the previous reply has been read
  // to its end, hence the read_all() in every round. With that, three requests must leave the
  // connection count at 1.
  for (int i = 0; i < 3; ++i) {
    auto body = run([&]() -> awaitable<std::string> {
      // Braced straight into the co_await expression on purpose (see ClientRequest).
      auto response = co_await client_->post({upstream.url("/"), {}, std::string(100'000, 'x')});
      if (!response.ok()) co_return "failed: " + error_chain(response.error());
      auto all = co_await response->read_all();
      co_return all.ok() ? *all : "failed";
    }());
    EXPECT_EQ(body, "{}");
  }
  EXPECT_EQ(upstream.connection_count(), 1u);
}

TEST_F(ClientTest, StreamsChunksAsTheyArrive) {
  FakeHttpServer upstream([](const RecordedRequest&) {
    // Each event is 9 bytes long, so a sent count of 18 would mean both have left the server. The
    // 300 ms delay gives the client time to deliver the first one while the count is still below
    // that.
    return FakeReply::stream({{"data: 1\n\n", {}}, {"data: 2\n\n", 300ms}});
  });
  upstream.start();
  run([&]() -> awaitable<void> {
    ClientRequest request{upstream.url("/"), {}, "{}"};
    auto response = co_await client_->post(std::move(request));
    EXPECT_TRUE(response.ok());
    if (!response.ok()) co_return;
    EXPECT_EQ(response->status, 200);
    auto first = co_await response->body->next();
    EXPECT_TRUE(first.ok() && first->has_value());
    if (first.ok() && first->has_value()) {
      EXPECT_EQ(**first, "data: 1\n\n");
    }
    // The second chunk is still being held back by the server.
    EXPECT_LT(upstream.streamed_bytes_sent(), 18u);
    std::string rest;
    // The end of the body is an ok item without a value. The pieces are joined before comparing,
    // so the check does not depend on how the bytes are split, and the bound of 10 keeps an
    // endless body from hanging the test.
    for (int i = 0; i < 10; ++i) {
      auto item = co_await response->body->next();
      EXPECT_TRUE(item.ok());
      if (!item.ok() || !item->has_value()) break;
      rest += **item;
    }
    EXPECT_EQ(rest, "data: 2\n\n");
  }());
}

TEST_F(ClientTest, SlowConsumerHoldsBackTheSender) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunks = 1024;  // 64 MiB in all
  FakeHttpServer upstream([&](const RecordedRequest&) {
    std::vector<FakeChunk> chunks(kChunks, FakeChunk{std::string(kChunk, 'z'), {}});
    return FakeReply::stream(std::move(chunks));
  });
  upstream.start();
  run([&]() -> awaitable<void> {
    ClientRequest request{upstream.url("/"), {}, "{}"};
    auto response = co_await client_->post(std::move(request));
    EXPECT_TRUE(response.ok());
    if (!response.ok()) co_return;
    auto first = co_await response->body->next();
    EXPECT_TRUE(first.ok() && first->has_value());
    // Nothing is read during this pause. A client that kept buffering without a limit would let
    // the server send on, whereas here the sent count must stay below a quarter of the total, 16
    // MiB of 64 MiB.
    co_await sleep(500ms);
    // Only socket buffers and the client's bounded buffer can hold data now.
    EXPECT_LT(upstream.streamed_bytes_sent(), kChunk * kChunks / 4);
    // The piece read before the pause belongs to the total too. Left out, the sum at the end would
    // fall short.
    std::size_t total = first.ok() && first->has_value() ? (*first)->size() : 0;
    // At most 16384 reads, enough for 64 MiB if the pieces average 4 KiB or more. The bound turns
    // a stream that never ends into a failed total.
    for (std::size_t i = 0; i < 16 * kChunks; ++i) {
      auto item = co_await response->body->next();
      EXPECT_TRUE(item.ok());
      if (!item.ok() || !item->has_value()) break;
      EXPECT_LE((*item)->size(), 128u * 1024u);
      total += (*item)->size();
    }
    // The exact total shows that the transfer resumed after the pause and that no bytes were lost
    // or repeated.
    EXPECT_EQ(total, kChunk * kChunks);
  }());
}

TEST_F(ClientTest, RefusedConnectionIsAConnectError) {
  // Nothing listens on this port, so the kernel refuses the connection at once and no timeout
  // comes into play.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/chat/completions";
  auto error = run([&]() -> awaitable<std::optional<ClientError>> {
    ClientRequest request{url, {}, "{}"};
    auto response = co_await client_->post(std::move(request));
    if (response.ok()) co_return std::nullopt;
    co_return response.error();
  }());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ClientError::Kind::Connect);
  EXPECT_TRUE(error->is_connect());
  EXPECT_FALSE(error->is_timeout());
  // The chain runs from the outermost message to the innermost cause, joined by arrows. The number
  // 111 is ECONNREFUSED on Linux, which ties this expectation to that platform.
  EXPECT_EQ(error_chain(*error), "error sending request for url (" + url +
                                     ") \u2192 tcp connect error \u2192 Connection refused (os error 111)");
}

// The status of one POST whose body was read whole, or its error.
struct Outcome {
  // The status means something only while failure is empty; a failed request leaves it at 0. ok()
  // says that a reply was read whole, so a 500 counts as ok too. error() dereferences the optional
  // and may be called only after ok() returned false.
  int status = 0;
  std::optional<ClientError> failure;
  bool ok() const { return !failure; }
  const ClientError& error() const { return *failure; }
};

// The parameters are taken by value so that the coroutine frame owns them across its suspensions.
// Callers can pass temporaries such as upstream.url("/") without keeping them alive.
awaitable<Outcome> post_once(std::shared_ptr<Client> client, std::string url,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  ClientRequest request{std::move(url), {}, "{}", timeout};
  auto response = co_await client->post(std::move(request));
  if (!response.ok()) co_return Outcome{0, response.error()};
  auto all = co_await response->read_all();
  // A failure while reading the body ends up in the same place as one from post(), and the status
  // that had already arrived is dropped.
  if (!all.ok()) co_return Outcome{0, all.error()};
  co_return Outcome{response->status, std::nullopt};
}

// On a new connection, and on a pooled one whose earlier requests had longer
// limits than this one's.
TEST_F(ClientTest, SilentServerRunsIntoTheTotalTimeout) {
  for (const int answered_first : {0, 2}) {
    SCOPED_TRACE(answered_first);
    int seen = 0;
    FakeHttpServer upstream([&](const RecordedRequest&) {
      // With answered_first at 2, the requests that find seen at 0 and 1 are answered and the
      // third hangs. With 0 the very first one hangs, on a connection just opened for it.
      return seen++ < answered_first ? FakeReply::json(200, "{}") : FakeReply::hang();
    });
    upstream.start();
    for (int i = 0; i < answered_first; ++i) {
      // These requests have a limit of 5 s. If that limit stuck to the pooled connection, the 200
      // ms request below would end far too late for the 2 s check.
      auto status = run(post_once(client_, upstream.url("/"), 5s));
      ASSERT_TRUE(status.ok()) << error_chain(status.error());
    }
    const auto started = Clock::now();
    auto error = run([&]() -> awaitable<std::optional<ClientError>> {
      ClientRequest request{upstream.url("/"), {}, "{}"};
      request.timeout = 200ms;
      auto response = co_await client_->post(std::move(request));
      if (response.ok()) co_return std::nullopt;
      co_return response.error();
    }());
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is_timeout());
    EXPECT_FALSE(error->is_connect());
    EXPECT_NE(error_chain(*error).find("operation timed out"), std::string::npos);
    EXPECT_LT(Clock::now() - started, 2s);
    // In the second round the count of 1 proves that the timed-out request went out on the pooled
    // connection. The disconnect awaited next shows that this connection is closed and not put
    // back into the pool.
    EXPECT_EQ(upstream.connection_count(), 1u);
    EXPECT_TRUE(upstream.wait_for_client_disconnects(1));
  }
}

// Failures after the headers arrived come out of next().
TEST_F(ClientTest, BodyFailuresComeOutOfNext) {
  // Each case delivers "a" and then fails in its own way. The expected results differ in timed_out
  // alone; the text received and the error message are the same for all.
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::chrono::milliseconds> timeout;
    bool timed_out;
  };
  std::vector<Case> cases;
  cases.push_back({"chunked break", FakeReply::stream({{"a", {}}, {"b", {}}}).break_after_chunks(1), {}, false});
  cases.push_back({"reset", FakeReply::stream({{"a", {}}, {"b", {}}}).break_after_chunks(1, true), {}, false});
  cases.push_back({"short content-length",
                   FakeReply::stream({{"a", {}}, {"b", {}}}, FakeReply::Framing::ContentLength).break_after_chunks(1),
                   {}, false});
  // The headers and "a" arrive at once, then "b" is held back for 5 s. The 300 ms limit therefore
  // runs out in the middle of the body and not while waiting for the reply.
  cases.push_back({"timeout mid-body", FakeReply::stream({{"a", {}}, {"b", 5s}}), 300ms, true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream([&](const RecordedRequest&) { return c.reply; });
    upstream.start();
    auto [chunks, error] = run([&]() -> awaitable<std::pair<std::string, std::optional<ClientError>>> {
      ClientRequest request{upstream.url("/"), {}, "{}"};
      request.timeout = c.timeout;
      auto response = co_await client_->post(std::move(request));
      EXPECT_TRUE(response.ok());
      // An empty error here makes the ASSERT after run() fail, so a request that never got its
      // headers cannot pass for a body failure.
      if (!response.ok()) co_return std::pair{std::string(), std::optional<ClientError>()};
      std::string got;
      for (int i = 0; i < 10; ++i) {
        auto item = co_await response->body->next();
        // What was received before the failure is returned along with the error, so the test can
        // check that "a" was delivered first and not swallowed.
        if (!item.ok()) co_return std::pair{got, std::optional<ClientError>(item.error())};
        // A cut-off body reported as a normal end would leave the loop here with no error, and the
        // ASSERT on the error would catch it.
        if (!item->has_value()) break;
        got += **item;
      }
      co_return std::pair{got, std::optional<ClientError>()};
    }());
    EXPECT_EQ(chunks, "a");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->is_timeout(), c.timed_out);
    EXPECT_FALSE(error->is_connect());
    EXPECT_EQ(error->message(), "error decoding response body");
  }
}

TEST_F(ClientTest, DroppingTheBodyAbortsTheTransfer) {
  FakeHttpServer upstream([](const RecordedRequest&) {
    return FakeReply::stream({{"first", {}}, {"second", 10s}});
  });
  upstream.start();
  run([&]() -> awaitable<void> {
    ClientRequest request{upstream.url("/"), {}, "{}"};
    auto response = co_await client_->post(std::move(request));
    EXPECT_TRUE(response.ok());
    if (!response.ok()) co_return;
    auto first = co_await response->body->next();
    EXPECT_TRUE(first.ok() && first->has_value());
    // The response object itself is still alive at this point, so it is the loss of the body alone
    // that has to end the transfer.
    response->body.reset();
  }());
  // The server holds the second chunk for 10 s. A disconnect seen within 2 s must come from the
  // dropped body, not from the reply running to its end.
  EXPECT_TRUE(upstream.wait_for_client_disconnects(1, 2s));
  EXPECT_EQ(upstream.replies_completed(), 0u);
}

// A pooled connection that the upstream closes (or resets) after reading the
// request fails that request; it is never sent again on a new connection.
// A pooled connection the server has closed is not used: a request made
// after the close was seen goes out on a new connection. Here the server keeps
// the connection for two requests, closes it after the third reply without
// saying so, and the fourth request comes a little later.
TEST_F(ClientTest, PooledConnectionTheServerClosedIsNotUsed) {
  FakeHttpServer upstream;
  std::atomic<int> replies{0};
  upstream.set_handler([&](const RecordedRequest&) {
    FakeReply reply = FakeReply::json(200, "{}");
    // The comparison is evaluated before the assignment: the counter goes 1, 2, 3, 4 and the flag
    // is true for the third reply only.
    reply.close_silently_after = ++replies == 3;
    return reply;
  });
  upstream.start();
  for (int i = 0; i < 4; ++i) {
    // The pause lets the client notice the close. Without it the fourth request could still go out
    // on the dying connection and fail.
    if (i == 3) std::this_thread::sleep_for(50ms);  // the close has arrived
    auto body = run([&]() -> awaitable<std::string> {
      auto response = co_await client_->post({upstream.url("/"), {}, "{}"});
      if (!response.ok()) co_return "failed: " + error_chain(response.error());
      auto all = co_await response->read_all();
      co_return all.ok() ? *all : "failed";
    }());
    EXPECT_EQ(body, "{}") << "request " << i + 1;
  }
  // Three requests shared the first connection and the fourth opened the second.
  EXPECT_EQ(upstream.connection_count(), 2u);
}

// The upstream may already have acted on a POST when the connection dies, so sending it again
// could carry it out twice. The caller gets the error instead, whether the connection ended with a
// close or a reset.
TEST_F(ClientTest, ReusedConnectionThatDiesIsNotResent) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    FaultUpstream upstream([&](const testing::FaultContext&) {
      testing::Fault f;
      // The first request on a connection is answered. The second one finds the connection reused
      // and is dropped, which makes the failure hit a pooled connection.
      f.drop_if_reused = true;
      f.drop_with_reset = reset;
      return f;
    });
    upstream.start();
    auto first = run(post_once(client_, upstream.url("/v1/chat/completions")));
    ASSERT_TRUE(first.ok()) << error_chain(first.error());
    auto second = run(post_once(client_, upstream.url("/v1/chat/completions")));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "error sending request for url (" + upstream.url("/v1/chat/completions") + ")");
    EXPECT_FALSE(second.error().is_timeout());
    std::this_thread::sleep_for(200ms);  // a resend would arrive within this
    // The answered request and the dropped one make 2. A resend would raise this count to 3, and
    // one on a new connection would raise the connection count as well.
    EXPECT_EQ(upstream.server().request_count(), 2u);
    EXPECT_EQ(upstream.server().connection_count(), 1u);
  }
}

TEST_F(ClientTest, IdlePooledConnectionsAreClosed) {
  ClientOptions options;
  options.idle_close = 300ms;
  // Replaces the client that SetUp() made with default options.
  make_client(options);
  FakeHttpServer upstream;
  upstream.start();
  auto status = run(post_once(client_, upstream.url("/")));
  ASSERT_TRUE(status.ok()) << error_chain(status.error());
  EXPECT_EQ(upstream.open_connections(), 1u);
  // Used again late in its idle time, it then gets the whole idle time anew.
  std::this_thread::sleep_for(200ms);
  status = run(post_once(client_, upstream.url("/")));
  ASSERT_TRUE(status.ok()) << error_chain(status.error());
  EXPECT_EQ(upstream.connection_count(), 1u);
  const auto idle_from = Clock::now();
  EXPECT_TRUE(eventually([&] { return upstream.open_connections() == 0; }, 3s));
  // The second request came about 200 ms into the 300 ms idle time. Had the timer not been
  // restarted, the close would follow after about 100 ms. The bound is 250 and not 300 because the
  // idle time begins slightly before idle_from is taken.
  EXPECT_GE(Clock::now() - idle_from, 250ms);
  // A request after the close opens a new connection.
  ASSERT_TRUE(run(post_once(client_, upstream.url("/"))).ok());
  EXPECT_EQ(upstream.connection_count(), 2u);
}

// Only 100 Continue may precede the final answer; any other informational
// status ends the request at once.
TEST_F(ClientTest, InformationalStatusOtherThanContinueFailsAtOnce) {
  for (const int status : {101, 102, 103}) {
    SCOPED_TRACE(status);
    FakeHttpServer upstream([&](const RecordedRequest&) {
      auto reply = FakeReply::json(status, "{}");
      if (status == 101) reply.with_header("upgrade", "websocket").with_header("connection", "upgrade");
      return reply;
    });
    upstream.start();
    const auto started = Clock::now();
    // The limit of 10 s is far above the 2 s checked next, so a client that skipped the status and
    // went on waiting for a final answer would be caught.
    auto result = run(post_once(client_, upstream.url("/v1/chat/completions"), 10s));
    EXPECT_LT(Clock::now() - started, 2s);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().is_timeout());
    EXPECT_EQ(result.error().message(), "error sending request for url (" + upstream.url("/v1/chat/completions") + ")");
  }
}

// A caller that goes away (cancels the POST, or drops the response or its
// body) while the upstream is silent closes the upstream connection at once.
TEST_F(ClientTest, CallerLeavingClosesTheConnectionAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  enum class Leave { CancelBeforeHeaders, DropResponse, DropBodyAfterChunk };
  for (const Leave leave : {Leave::CancelBeforeHeaders, Leave::DropResponse, Leave::DropBodyAfterChunk}) {
    SCOPED_TRACE(static_cast<int>(leave));
    FakeHttpServer upstream([&](const RecordedRequest&) {
      if (leave == Leave::CancelBeforeHeaders) return FakeReply::hang();
      return FakeReply::stream({{"first", {}}, {"second", 10s}});
    });
    upstream.start();
    auto left_at = run([&]() -> awaitable<Clock::time_point> {
      ClientRequest request{upstream.url("/"), {}, "{}"};
      if (leave == Leave::CancelBeforeHeaders) {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 200ms);
        // The operator finishes when one side has succeeded and the other, now cancelled, has
        // ended too. Index 1 is the timer, so the POST was still waiting when it was cancelled.
        auto outcome = co_await (client_->post(std::move(request)) || timer->async_wait(asio::use_awaitable));
        EXPECT_EQ(outcome.index(), 1u);
        co_return Clock::now();
      }
      auto response = co_await client_->post(std::move(request));
      EXPECT_TRUE(response.ok());
      if (!response.ok()) co_return Clock::now();
      if (leave == Leave::DropBodyAfterChunk) {
        auto first = co_await response->body->next();
        EXPECT_TRUE(first.ok() && first->has_value());
      }
      // In the DropResponse round the body has not been read at all, in the DropBodyAfterChunk
      // round one piece has. The pause makes sure that no incoming data can wake the connection
      // when the response is dropped.
      co_await sleep(100ms);  // the upstream is silent now
      { auto gone = std::move(response).value(); }
      co_return Clock::now();
    }());
    EXPECT_TRUE(upstream.wait_for_client_disconnects(1, 2s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left_at);
    // The wait above allows 2 s so that a slow close is reported with its time; the real
    // requirement is this tighter bound, counted from the moment the caller had left.
    EXPECT_LT(took, 250ms);
    EXPECT_EQ(upstream.replies_completed(), 0u);
  }
}

TEST(StatusText, GivesCodeAndReasonPhrase) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(200), "200 OK");
  // A code without a known reason phrase gives the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace kestrane::http
