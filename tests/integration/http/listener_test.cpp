// The real listener on 127.0.0.1 port 0 with a small handler table: HTTP/1.1
// keep-alive and pipelining, HTTP/2 by prior knowledge and by h2c upgrade,
// streamed bodies, abrupt ends, client disconnects, body limits, CORS and 404.
#include "http/listener.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "http/router.hpp"
#include "support/raw_client.hpp"

namespace kestrane::http {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What the test can see of the streamed bodies the handler hands out.
struct StreamProbe {
  // Chunks created so far. The counters are atomic because the two server threads write them while
  // the test thread reads them.
  std::atomic<int> produced{0};
  // Also counts the call that reports the end or the failure, so a stream of two chunks read to
  // its end gives three calls.
  std::atomic<int> next_calls{0};
  std::atomic<int> destroyed{0};
};

// Yields "chunk-0\n", "chunk-1\n", ... waiting `delay` before every chunk but
// the first, then ends or fails.
class TestStream final : public BodyStream {
 public:
  TestStream(std::shared_ptr<StreamProbe> probe, int count, std::chrono::milliseconds delay, bool fail)
      : probe_(std::move(probe)), count_(count), delay_(delay), fail_(fail) {}
  ~TestStream() override { ++probe_->destroyed; }

  awaitable<StreamItem> next() override {
    ++probe_->next_calls;
    // The wait also comes before the end or the failure, since index_ is then above 0: n=2 with
    // delay=100 waits 100 ms before chunk-1 and another 100 ms before the stream ends. Only an
    // empty stream ends without waiting.
    if (index_ > 0 && delay_.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // An empty optional means a normal end, an error a broken body. index_ stays at count_, so a
    // further call would give the same answer again.
    if (index_ == count_) {
      if (fail_) co_return ClientError(ClientError::Kind::Decode, "error decoding response body");
      co_return std::optional<std::string>();
    }
    // Counted before the chunk is handed over, so a client that has received chunk-k finds the
    // counter at k+1 or more.
    ++probe_->produced;
    co_return std::optional<std::string>("chunk-" + std::to_string(index_++) + "\n");
  }

 private:
  std::shared_ptr<StreamProbe> probe_;
  int count_;
  std::chrono::milliseconds delay_;
  bool fail_;
  int index_ = 0;
};

// Takes the first "key=" found anywhere in the target, so a target must not contain that text
// earlier inside another name. Parsing stops at the first character that is not a digit: in
// "/stream?n=2&delay=300", "n" gives 2 and "delay" gives 300. A missing key or a value that is no
// number gives the fallback, because from_chars leaves `value` alone on failure.
int query_int(std::string_view target, std::string_view key, int fallback) {
  const std::string needle = std::string(key) + "=";
  auto pos = target.find(needle);
  if (pos == std::string_view::npos) return fallback;
  int value = fallback;
  std::from_chars(target.data() + pos + needle.size(), target.data() + target.size(), value);
  return value;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Port 0 lets the system choose a free port, so tests can run side by side; the chosen one is
    // read back below for the clients.
    auto listener =
        Listener::bind(io_.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), options());
    ASSERT_TRUE(listener.ok()) << listener.error().display();
    listener_ = std::move(*listener);
    port_ = listener_->local_endpoint().port();
    // Only queued here: no thread runs io_ until the next line. The coroutine gets a plain
    // pointer, and listener_ keeps the ownership.
    asio::co_spawn(io_, serve(listener_.get(), make_handler()), asio::detached);
    // Two threads, so handlers of different connections can really run at the same time.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Derived fixtures override this to set limits. It is called from SetUp and not from a
  // constructor, where the override would not take effect yet.
  virtual ListenerOptions options() const { return {}; }

  // stop() is needed besides releasing the guard: a handler may still wait on a long timer, and
  // run() would otherwise not return until it fires. The threads are joined before the members
  // they use are destroyed.
  void TearDown() override {
    listener_->close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // co_spawn needs a default-constructible result; Result<Unit> is not.
  static awaitable<void> serve(Listener* listener, Handler handler) {
    auto serving = listener->serve(std::move(handler));
    auto result = co_await std::move(serving);
    // Closing the listener counts as a normal end, so serve() must not report it as an error.
    EXPECT_TRUE(result.ok());
  }

  Handler make_handler() {
    Router router;
    // Many tests compare or search for this exact text, and several take "error=0" as the sign
    // that a reply has arrived. A POST to /echo?a=1 with three bytes and X-Test: One gives "POST
    // /echo?a=1 body=3 too_large=0 error=0 x-test=One".
    router.route("/echo", [](Request r) -> awaitable<Response> {
      std::string text = r.method + " " + r.target + " body=" + std::to_string(r.body.size()) +
                         " too_large=" + (r.body_too_large ? "1" : "0") + " error=" + (r.body_error ? "1" : "0");
      if (const auto* h = r.header("x-test")) text += " x-test=" + *h;
      // The handler picks the 413 itself: a body over the limit still reaches it, flagged, and the
      // status follows from the flag.
      co_return Response::text(r.body_too_large ? 413 : 200, text);
    });
    // The body's size and hash: shows a long body arrived whole and in order.
    router.route("/hash", [](Request r) -> awaitable<Response> {
      co_return Response::text(200, "size=" + std::to_string(r.body.size()) +
                                        " hash=" + std::to_string(std::hash<std::string>{}(r.body)));
    });
    router.route("/stream", [probe = probe_](Request r) -> awaitable<Response> {
      Response response;
      response.headers.push_back({"content-type", "text/event-stream"});
      // Without a query this is three chunks, no delay and a normal end. The stream shares the
      // probe, so its destructor can count even when the test body has already moved on.
      response.stream = std::make_unique<TestStream>(probe, query_int(r.target, "n", 3),
                                                     std::chrono::milliseconds(query_int(r.target, "delay", 0)),
                                                     query_int(r.target, "fail", 0) == 1);
      co_return response;
    });
    // Answers after `ms` milliseconds (a stand-in for an upstream call);
    // counts the requests whose client went away meanwhile.
    router.route("/wait", [cancelled = cancelled_](Request r) -> awaitable<Response> {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(query_int(r.target, "ms", 200)));
      // as_tuple hands a cancelled wait back as an error code. With plain use_awaitable it would
      // throw, and the cancellation would pass by without being counted.
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ++*cancelled;
        co_return Response::text(500, "cancelled");
      }
      co_return Response::text(200, "waited body=" + std::to_string(r.body.size()));
    });
    // Refuses after one turn of the event loop, as a handler that hands its
    // work to another executor does.
    router.route("/turn", [](Request) -> awaitable<Response> {
      // Posting to the own executor suspends the coroutine and resumes it from the queue, so the
      // reply is not ready when the handler is first entered.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return Response::text(400, "refused after a turn");
    });
    router.route("/throw", [](Request) -> awaitable<Response> {
      throw std::runtime_error("handler failed");
      // Not reached, but co_return is what makes the lambda a coroutine: the exception then
      // appears when the handler is awaited, not at the call that creates it.
      co_return Response::text(200, "unreachable");
    });
    // Answers only once `n` requests are inside the handler at the same time
    // (or says "alone" after a bounded wait): shows concurrent handling.
    router.route("/together", [in_flight = in_flight_, together = together_](Request r) -> awaitable<Response> {
      const int wanted = query_int(r.target, "n", 2);
      // Not lowered again when a handler leaves. Once the last of `n` requests has arrived, the
      // others still see the full count, however late their timers wake them.
      ++*in_flight;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // At most 500 waits of 10 ms, about 5 s, so a server that handles requests one after another
      // gives "alone" instead of hanging.
      for (int i = 0; i < 500 && in_flight->load() < wanted; ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (in_flight->load() >= wanted) ++*together;
      co_return Response::text(200, in_flight->load() >= wanted ? "together" : "alone");
    });
    return std::move(router).into_handler();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // `code` tells whether the transfer itself worked, `status` what the server answered. They are
  // checked apart because a stream reset halfway can leave a 200 status together with a transfer
  // error.
  struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    long version = 0;
    std::string body;
    std::string headers;  // raw header block, names as sent
  };

  // Serves both the body and the header callback. libcurl treats any count other than the one it
  // passed as a failure and aborts the transfer.
  static size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  // One request with libcurl's easy interface. `version` is a CURL_HTTP_VERSION_* value.
  Reply fetch(std::string_view path, long version, const char* method = "GET", const std::string* body = nullptr,
              std::vector<std::string> headers = {}) {
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string target = url(path);
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
    // Bounds a hanging server, as the call below blocks the test thread.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (body) {
      // libcurl keeps this pointer without copying the bytes, so the body must stay alive until
      // the transfer is done. The size is given separately; otherwise libcurl would use strlen and
      // stop at a zero byte.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // The list is not copied either, which is why it is freed only after the transfer. A null
    // list, when no headers are given, is fine.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ListenerTest::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ListenerTest::collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    reply.code = curl_easy_perform(curl);
    // Must be read before the cleanup, which frees the handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.version);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
  }

  // A raw HTTP/1.1 connection for byte-exact checks.
  struct Raw {
    explicit Raw(std::uint16_t port) : socket(io) {
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
    // Returns only when the server ends the connection, so the request before it should ask for a
    // close or be one that makes the server close. The error is dropped: a reset and an orderly
    // end both return what arrived until then.
    std::string read_to_end() {
      std::string out;
      boost::system::error_code ec;
      asio::read(socket, asio::dynamic_buffer(out), ec);
      return out;
    }
    // Reads until `marker` has been seen (or the connection ends).
    std::string read_until(std::string_view marker) {
      std::string out;
      char buffer[4096];
      while (out.find(marker) == std::string::npos) {
        boost::system::error_code ec;
        const auto n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) break;
        out.append(buffer, n);
      }
      return out;
    }
    // Declared before the socket, which is built on it and must be destroyed first.
    asio::io_context io;
    tcp::socket socket;
  };

  // Polls every 5 ms, for effects that server threads cause at a time the test cannot know. The
  // condition is tested before the deadline, so one that already holds succeeds at once.
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Declared first and so destroyed last, after the guard and the listener that use it. Coroutines
  // still suspended at the end are destroyed along with it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
  // Shared with the handlers and not just a member: a coroutine left in io_ is destroyed after
  // this fixture's own pointer, and a TestStream in it still raises `destroyed` in its destructor.
  std::shared_ptr<StreamProbe> probe_ = std::make_shared<StreamProbe>();
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> together_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> cancelled_ = std::make_shared<std::atomic<int>>(0);
};

long ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A client that shuts its sending side once its request is out (shutdown
// SHUT_WR) gets its answer at once, whether the answer is immediate, a 4xx or
// waits on other work, and then the connection ends (the keep-alive limit is
// 75 s here). A client that closes its connection is still let go.
TEST_F(ListenerTest, Http1ClientThatShutsItsSendingSideStillGetsItsAnswer) {
  const struct {
    const char* name;
    std::string request;
    const char* status_line;
    const char* body;
  } cases[] = {
      {"answered at once", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "GET /echo body=0 too_large=0 error=0"},
      {"refused at once", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", ""},
      {"refused after a turn of the loop", "POST /turn HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request\r\n", "refused after a turn"},
      {"answered after a wait", "POST /wait?ms=300 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\n", "waited body=5"},
      {"pipelined pair", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /wait?ms=100 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "waited body=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection raw(port_);
    ASSERT_TRUE(raw.send_all(c.request));
    // The server now reads an end of input while the request may still be in progress, and must
    // not take that for a client that has gone.
    ASSERT_EQ(::shutdown(raw.fd(), SHUT_WR), 0);
    const auto start = std::chrono::steady_clock::now();
    raw.read_until([&](const std::string&) { return raw.peer_closed(); }, 5000ms);
    EXPECT_TRUE(raw.peer_closed());
    EXPECT_LT(ms_since(start), 3000);
    const std::string& in = raw.received();
    EXPECT_NE(in.find(c.status_line), std::string::npos) << in;
    // Comparing the end of the input proves that nothing follows the last reply. For the pipelined
    // pair that is the answer to /wait, so the second request was served too; for the 404 the
    // reply ends with its header block.
    EXPECT_TRUE(in.ends_with(std::string("\r\n\r\n") + c.body)) << in;
  }
  // A half-closed client must not cancel its handler, which the waiting cases above would have
  // counted.
  EXPECT_EQ(cancelled_->load(), 0);

  // Closed, not shut: the work for the request is cancelled.
  testing::RawConnection raw(port_);
  ASSERT_TRUE(raw.send_all("GET /wait?ms=4000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Gives the request time to reach the handler; closing earlier could end the connection before
  // there is any wait to cancel.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  raw.close();
  EXPECT_TRUE(wait_for([&] { return cancelled_->load() == 1; }));
  // Far below the 4000 ms of the timer, so the wait was cut short and did not run out.
  EXPECT_LT(ms_since(start), 1000);
}

TEST_F(ListenerTest, Http1KeepAliveAndPipelining) {
  Raw raw(port_);
  // Two requests in one write; the answers come back in order on the same connection.
  raw.send(
      "POST /echo?a=1 HTTP/1.1\r\nHost: x\r\nX-Test: One\r\nContent-Length: 3\r\n\r\nabc"
      "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  // The marker belongs to the second answer, so both replies are in the string when it is found,
  // in the order they were sent.
  std::string both = raw.read_until("GET /echo body=0 too_large=0 error=0");
  const auto first = both.find("POST /echo?a=1 body=3 too_large=0 error=0 x-test=One");
  const auto second = both.find("GET /echo body=0");
  ASSERT_NE(first, std::string::npos) << both;
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_LT(first, second);
  // rfind with position 0 can match only at the start, so this means "begins with".
  EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(both.find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos);
  // Still open for a third request.
  raw.send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The request asks for a close, which lets this read finish.
  const std::string third = raw.read_to_end();
  EXPECT_NE(third.find("connection: close\r\n"), std::string::npos);
  EXPECT_NE(third.find("GET /echo body=0"), std::string::npos);
}

// Long bodies are read in larger pieces than short ones; the request after
// one, sent in the same write, is still read from where the body ends.
TEST_F(ListenerTest, Http1LongBodyThenAPipelinedRequest) {
  // 16,385, 65,543 and 307,200 bytes: just over 16 KiB, just over 64 KiB, and many times either.
  for (const std::size_t size : {16u * 1024 + 1, 64u * 1024 + 7, 300u * 1024}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    // The i / 251 term shifts the pattern every 251 bytes, so that it does not simply repeat every
    // 26 and a lost, doubled or swapped piece would change the hash. For example i = 1 gives 7,
    // 'h', and i = 251 gives (1757 + 1) % 26 = 16, 'q', where the plain pattern would give 'p'.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    // std::hash promises equal results only within one run of a program; client and server share a
    // process here, so the two can be compared.
    const std::string expected =
        "size=" + std::to_string(size) + " hash=" + std::to_string(std::hash<std::string>{}(body));
    Raw raw(port_);
    raw.send("POST /hash HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body +
             "GET /echo?second HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string both = raw.read_until("GET /echo?second body=0");
    const auto first = both.find(expected);
    const auto second = both.find("GET /echo?second body=0 too_large=0 error=0");
    ASSERT_NE(first, std::string::npos) << both;
    ASSERT_NE(second, std::string::npos) << both;
    EXPECT_LT(first, second);
    // The connection serves another long body after that.
    raw.send("POST /hash HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
             "\r\n\r\n" + body);
    EXPECT_NE(raw.read_to_end().find(expected), std::string::npos);
  }
}

TEST_F(ListenerTest, Http2ByPriorKnowledgeAndByUpgrade) {
  const std::string body = R"({"model":"m"})";
  struct Case {
    const char* name;
    long version;
  };
  // On a plain http URL, CURL_HTTP_VERSION_2_0 makes libcurl start with HTTP/1.1 and ask for an
  // upgrade, while prior knowledge sends HTTP/2 from the first byte. The version check below would
  // show an upgrade that was refused.
  for (const Case& c : {Case{"prior knowledge", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}, Case{"h2c upgrade", CURL_HTTP_VERSION_2_0}}) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "POST"}) {
      const Reply reply = fetch("/echo?q=2", c.version, method, std::string(method) == "POST" ? &body : nullptr,
                                {"X-Test: h2"});
      ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
      EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, std::string(method) + " /echo?q=2 body=" +
                                std::to_string(std::string(method) == "POST" ? body.size() : 0) +
                                " too_large=0 error=0 x-test=h2");
    }
  }
}

// h2load (nghttp2's load tool) opens one connection and sends every request as
// its own stream at once; each handler waits until all of them are in flight.
TEST_F(ListenerTest, Http2RunsManyStreamsOfOneConnectionConcurrently) {
  constexpr int kStreams = 12;
  // One connection (-c 1) with as many streams allowed at once as there are requests (-m).
  // Standard error is joined in so that a failure message shows in the test output.
  const std::string command = "h2load -n " + std::to_string(kStreams) + " -c 1 -m " + std::to_string(kStreams) +
                              " '" + url("/together?n=" + std::to_string(kStreams)) + "' 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  EXPECT_NE(output.find("12 succeeded, 0 failed"), std::string::npos) << output;
  // Needed besides the line above, because "alone" is also sent with status 200. With streams
  // handled one by one, the early ones would give up waiting and this count would fall short of
  // 12.
  EXPECT_EQ(together_->load(), kStreams);
}

TEST_F(ListenerTest, Http1StreamsEachChunkBeforeTheNextExists) {
  Raw raw(port_);
  raw.send("GET /stream?n=2&delay=300 HTTP/1.1\r\nHost: x\r\n\r\n");
  // "chunk-0\n" is 8 bytes long, hence the size line "8" checked below. The marker includes the
  // line end that closes the chunk, so the next read starts at a new chunk.
  const std::string start = raw.read_until("chunk-0\n\r\n");
  EXPECT_NE(start.find("transfer-encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(start.find("\r\n8\r\nchunk-0\n\r\n"), std::string::npos) << start;
  EXPECT_EQ(probe_->produced.load(), 1);  // the second chunk does not exist yet
  const std::string rest = raw.read_until("0\r\n\r\n");
  // An exact comparison: the second chunk, then the zero-sized chunk that ends the body, and
  // nothing else.
  EXPECT_EQ(rest, "8\r\nchunk-1\n\r\n0\r\n\r\n");
}

TEST_F(ListenerTest, Http2StreamsEachChunkBeforeTheNextExists) {
  struct Seen {
    std::string body;
    // The number of chunks made by the time each piece arrives. A server that gathered the whole
    // body first would show 3 at the first arrival.
    std::vector<int> produced_at_arrival;
    StreamProbe* probe;
  } seen{{}, {}, probe_.get()};
  CURL* curl = curl_easy_init();
  const std::string target = url("/stream?n=3&delay=200");
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
  // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt takes variable
  // arguments, so no conversion would happen by itself and the closure object would be passed
  // instead.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->body.append(data, size * count);
    s->produced_at_arrival.push_back(s->probe->produced.load());
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(seen.body, "chunk-0\nchunk-1\nchunk-2\n");
  // Besides the counts this fixes the number of callbacks: three separate arrivals, none merged
  // with the next.
  EXPECT_EQ(seen.produced_at_arrival, (std::vector<int>{1, 2, 3}));
}

TEST_F(ListenerTest, FailingStreamEndsTheResponseAbruptly) {
  {
    SCOPED_TRACE("HTTP/1.1");
    Raw raw(port_);
    raw.send("GET /stream?n=2&fail=1&delay=100 HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string all = raw.read_to_end();  // the server closes the connection
    EXPECT_NE(all.find("8\r\nchunk-1\n\r\n"), std::string::npos) << all;
    // Without the final zero-sized chunk the client can tell that the body was cut off. A normal
    // ending here would pass a broken stream off as complete.
    EXPECT_EQ(all.find("0\r\n\r\n"), std::string::npos) << all;
  }
  {
    SCOPED_TRACE("HTTP/2");
    // Spaced out: libcurl drops body bytes that arrive together with the reset.
    const Reply reply = fetch("/stream?n=2&fail=1&delay=100", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    // HTTP/2 reports the failure by resetting the stream, which libcurl returns as this code,
    // while the chunks received before it are kept.
    EXPECT_EQ(reply.code, CURLE_HTTP2_STREAM) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "chunk-0\nchunk-1\n");
  }
  // One stream from each block, so a failure must release the body on both protocols. It is polled
  // because the client may see the end before the server has let go of the stream.
  EXPECT_TRUE(wait_for([&] { return probe_->destroyed.load() == 2; }));
}

TEST_F(ListenerTest, ClientDisconnectDropsTheBodyStream) {
  {
    SCOPED_TRACE("HTTP/1.1");
    Raw raw(port_);
    raw.send("GET /stream?n=1000&delay=50 HTTP/1.1\r\nHost: x\r\n\r\n");
    raw.read_until("chunk-0\n");
    raw.socket.close();
    // Run to its end, this stream would take about 50 s (1000 chunks, 50 ms apart), so its
    // destruction within 3 s can come only from the disconnect.
    ASSERT_TRUE(wait_for([&] { return probe_->destroyed.load() == 1; }));
    // No next() after the one that was pending when the client left.
    const int calls = probe_->next_calls.load();
    // Each finished call has produced a chunk, so the two counters may differ by one at most: the
    // call that was waiting when the client left.
    EXPECT_LE(calls, probe_->produced.load() + 1);
    // Three times the delay between chunks, enough for further calls to show if something still
    // drove the stream.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(probe_->next_calls.load(), calls);
  }
  {
    SCOPED_TRACE("HTTP/2");
    CURL* curl = curl_easy_init();
    const std::string target = url("/stream?n=1000&delay=50");
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
    // Returning 0 from the write callback aborts the transfer after the first chunk.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
    EXPECT_EQ(curl_easy_perform(curl), CURLE_WRITE_ERROR);
    curl_easy_cleanup(curl);
    // The counter runs on through the test: the first block brought it to 1, so 2 means that this
    // stream is gone as well.
    EXPECT_TRUE(wait_for([&] { return probe_->destroyed.load() == 2; }));
    // Covers the chunks of both blocks. 200 of them would need about 10 s at this pace, so the
    // server must have stopped long before the stream's end.
    EXPECT_LT(probe_->produced.load(), 200);
  }
}

// A body limit set in the options, small enough to be crossed quickly.
class ListenerBodyLimitTest : public ListenerTest {
 protected:
  static constexpr std::size_t kLimit = 100 * 1000;
  ListenerOptions options() const override {
    ListenerOptions o;
    o.max_body_bytes = kLimit;
    return o;
  }
};

TEST_F(ListenerBodyLimitTest, BodiesOverTheLimitAreFlagged) {
  // One byte over, next to a body of exactly the limit, pins the boundary: the limit itself is
  // still accepted.
  const std::string big(kLimit + 1, 'x');
  const std::string exact(kLimit, 'x');
  struct Case {
    const char* name;
    long version;
    // Points at one of the two strings above, so that the long bodies are not copied into each
    // case.
    const std::string* body;
    // The chunked case announces no length, so the server can notice the excess only by counting
    // bytes as they come in, not from the header.
    std::vector<std::string> headers;
    std::string expected;
  };
  // A flagged body reaches the handler empty: what arrived up to the limit is not passed on.
  const std::string flagged = "POST /echo body=0 too_large=1 error=0";
  const std::string accepted = "POST /echo body=" + std::to_string(kLimit) + " too_large=0 error=0";
  const Case cases[] = {
      {"h1 content-length", CURL_HTTP_VERSION_1_1, &big, {}, flagged},
      {"h1 chunked", CURL_HTTP_VERSION_1_1, &big, {"Transfer-Encoding: chunked"}, flagged},
      {"h1 exactly the limit", CURL_HTTP_VERSION_1_1, &exact, {}, accepted},
      {"h2", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, &big, {}, flagged},
      {"h2 exactly the limit", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, &exact, {}, accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = fetch("/echo", c.version, "POST", c.body, c.headers);
    // The client must get a complete answer even though its body was refused, not a connection
    // that breaks while it is still sending.
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, c.expected);
  }
}

TEST_F(ListenerTest, CorsLayerAndNotFound) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    long status;
    // Whether the two allow-* headers are expected. The requests carry no Origin or
    // Access-Control-Request-Method header, so the OPTIONS method alone decides it.
    bool preflight;
    std::string body;
  };
  // The empty body for OPTIONS on /echo shows that the CORS layer answers before the route, whose
  // handler would have echoed the method. Paths match exactly: a trailing slash or a further
  // segment gives 404.
  const Case cases[] = {
      {"preflight on a route", "OPTIONS", "/echo", 200, true, ""},
      {"preflight anywhere", "OPTIONS", "/nowhere", 200, true, ""},
      {"unknown path", "GET", "/nowhere", 404, false, ""},
      {"trailing slash", "GET", "/echo/", 404, false, ""},
      {"longer path", "DELETE", "/echo/more", 404, false, ""},
      {"route, any method", "DELETE", "/echo", 200, false, "DELETE /echo body=0 too_large=0 error=0"},
  };
  for (long version : {CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == CURL_HTTP_VERSION_1_1 ? " h1" : " h2"));
      const Reply reply = fetch(c.path, version, c.method);
      ASSERT_EQ(reply.code, CURLE_OK);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
      const std::string h = reply.headers;
      // Expected on the 404 replies too, since a browser hides an answer without it from the page.
      // The search is case-sensitive, so HTTP/1.1 must send the names in lower case as well.
      EXPECT_NE(h.find("access-control-allow-origin: *\r\n"), std::string::npos) << h;
      EXPECT_NE(h.find("vary: origin, access-control-request-method, access-control-request-headers\r\n"),
                std::string::npos)
          << h;
      // Compares two booleans, so the header must be present on a preflight and absent from
      // everything else.
      EXPECT_EQ(h.find("access-control-allow-methods: GET,POST,OPTIONS\r\n") != std::string::npos, c.preflight) << h;
      EXPECT_EQ(h.find("access-control-allow-headers: *\r\n") != std::string::npos, c.preflight) << h;
    }
  }
}

TEST_F(ListenerTest, FailingHandlerCostsOnlyItsConnectionOrStream) {
  {
    SCOPED_TRACE("HTTP/1.1");
    Raw raw(port_);
    raw.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.read_to_end(), "");  // closed without a reply
  }
  {
    SCOPED_TRACE("HTTP/2");
    const Reply reply = fetch("/throw", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    EXPECT_EQ(reply.code, CURLE_HTTP2_STREAM) << curl_easy_strerror(reply.code);
  }
  // Each fetch opens a new connection, which shows that the listener and its threads survived the
  // exceptions.
  for (long version : {CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}) {
    const Reply reply = fetch("/echo", version);
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.body, "GET /echo body=0 too_large=0 error=0");
  }
}

TEST_F(ListenerTest, AbsoluteFormTargetsAreRoutedByTheirPath) {
  // The scheme is matched without regard to case, and the authority need not name this server.
  // Targets that have no path after the authority, with or without a query, find no route.
  const struct {
    std::string target;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port_) + "/echo?q=1", "HTTP/1.1 200 OK"},
      {"HTTP://example.test/echo", "HTTP/1.1 200 OK"},
      {"http://example.test", "HTTP/1.1 404 Not Found"},
      {"http://example.test?x=1", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    Raw raw(port_);
    raw.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = raw.read_to_end();
    EXPECT_EQ(reply.rfind(c.expected, 0), 0u) << c.target << "\n" << reply;
    if (c.expected.find("200") != std::string::npos) {
      // The handler sees the target with scheme and authority removed but the query kept:
      // ".../echo?q=1" is echoed as "GET /echo?q=1".
      const std::string path = c.target.substr(c.target.find("/echo"));
      EXPECT_NE(reply.find("GET " + path + " body=0"), std::string::npos) << reply;
    }
  }
}

// Short limits so that the tests see them strike.
class ListenerLimitsTest : public ListenerTest {
 protected:
  // The limits are equal, so one time window fits the tests below: at least 250 ms, which leaves
  // room for a clock started slightly late, and less than 3000 ms, which leaves room for a slow
  // machine.
  ListenerOptions options() const override {
    ListenerOptions o;
    o.keep_alive_timeout = 400ms;
    o.header_timeout = 400ms;
    o.http2_idle_timeout = 400ms;
    o.body_timeout = 400ms;
    return o;
  }

  // Milliseconds until the server closes the connection (bounded).
  static long ms_until_closed(testing::RawConnection& c) {
    const auto start = std::chrono::steady_clock::now();
    c.read_until([&](const std::string&) { return c.peer_closed(); }, 5000ms);
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
};

// Each case stops at another stage: before any byte, inside a header block, after a complete
// reply, and after the first line of the HTTP/2 preface.
TEST_F(ListenerLimitsTest, IdleAndSlowConnectionsAreClosed) {
  const struct {
    const char* name;
    std::string sent;  // then nothing more
  } cases[] = {
      {"silent from the start", ""},
      {"header never finished", "GET /echo HTTP/1.1\r\nHost: x\r\n"},
      {"idle after a request", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"slow preface", "PRI * HTTP/2.0\r\n"},
  };
  for (const auto& c : cases) {
    testing::RawConnection raw(port_);
    if (!c.sent.empty()) {
      ASSERT_TRUE(raw.send_all(c.sent));
    }
    const long waited = ms_until_closed(raw);
    EXPECT_TRUE(raw.peer_closed()) << c.name;
    EXPECT_GE(waited, 250) << c.name;
    EXPECT_LT(waited, 3000) << c.name;
  }
}

// The limit runs from the end of each reply: a connection used again late in
// its first idle period still gets the whole limit after its second reply, and
// a later request whose head stalls is cut by the header limit.
TEST_F(ListenerLimitsTest, EachRequestRestartsTheLimits) {
  const struct {
    const char* name;
    std::string then;  // sent after the second reply
  } cases[] = {
      {"idle after the second request", ""},
      {"second head never finished", "GET /echo HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const auto& c : cases) {
    testing::RawConnection raw(port_);
    const std::string request = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
    // Waits until `n` replies are in, counting the "error=0" that ends each /echo body. The input
    // adds up over the connection's life, so the second call asks for 2, not for 1 more.
    auto replies = [&](std::size_t n) {
      return raw.read_until(
          [n](const std::string& in) {
            std::size_t count = 0;
            for (auto at = in.find("error=0"); at != std::string::npos; at = in.find("error=0", at + 1)) ++count;
            return count >= n;
          },
          3000ms);
    };
    ASSERT_TRUE(raw.send_all(request));
    ASSERT_TRUE(replies(1)) << c.name << ": " << raw.received();
    // Uses up 300 of the 400 ms. If the limit still ran from the first reply, the connection would
    // close about 100 ms after the second one, below the 250 ms required further down.
    std::this_thread::sleep_for(300ms);
    // Sent in one write, so in the second case the unfinished header is already there when the
    // reply goes out, and the header limit applies instead of the idle one.
    ASSERT_TRUE(raw.send_all(request + c.then));
    ASSERT_TRUE(replies(2)) << c.name << ": " << raw.received();
    const long waited = ms_until_closed(raw);
    EXPECT_TRUE(raw.peer_closed()) << c.name;
    EXPECT_GE(waited, 250) << c.name;
    EXPECT_LT(waited, 3000) << c.name;
  }
}

// A body that has not arrived whole within the limit (from the end of its
// header) gets 408; on HTTP/1.1 the connection ends, on HTTP/2 the stream.
TEST_F(ListenerLimitsTest, ABodyThatStallsGets408) {
  // The first two promise 100 bytes and send ten or none. The chunked one sends a complete chunk
  // (size "a", ten bytes) but not the zero-sized chunk that would end the body.
  const struct {
    const char* name;
    std::string sent;  // then nothing more
  } cases[] = {
      {"content-length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"},
      {"content-length, no byte of the body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection raw(port_);
    ASSERT_TRUE(raw.send_all(c.sent));
    const long waited = ms_until_closed(raw);
    EXPECT_TRUE(raw.peer_closed());
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, 3000);
    // The reply must come before the close, and its status line must be the first thing received.
    EXPECT_EQ(raw.received().rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << raw.received();
    EXPECT_NE(raw.received().find("connection: close\r\n"), std::string::npos) << raw.received();
  }
  {
    SCOPED_TRACE("HTTP/2");
    testing::RawH2Client client(port_);
    const auto start = std::chrono::steady_clock::now();
    // Sends ten bytes of body and leaves the stream open, so the server keeps waiting for the
    // rest.
    const auto stalled = client.request_unfinished("POST", "/echo", "0123456789");
    ASSERT_TRUE(client.run_until([&] { return client.closed(stalled); }, 5000ms));
    EXPECT_GE(ms_since(start), 250);
    EXPECT_EQ(client.status(stalled), 408);
    // The connection goes on serving.
    const auto next = client.request("POST", "/echo", "abc");
    ASSERT_TRUE(client.run_until([&] { return client.closed(next); }, 5000ms));
    EXPECT_EQ(client.data(next), "POST /echo body=3 too_large=0 error=0");
  }
}

TEST_F(ListenerLimitsTest, AStreamLongerThanTheLimitsIsNotCut) {
  testing::RawConnection raw(port_);
  // Waits of 600 ms before chunk-1, chunk-2 and the end make about 1800 ms in all, and each gap
  // alone is longer than the 400 ms limits.
  ASSERT_TRUE(raw.send_all("GET /stream?n=3&delay=600 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(raw.read_until([](const std::string& in) { return in.find("0\r\n\r\n") != std::string::npos; },
                             5000ms))
      << raw.received();
  EXPECT_NE(raw.received().find("chunk-2"), std::string::npos);
}

TEST_F(ListenerLimitsTest, Http2ConnectionWithoutStreamsIsClosedAfterTheIdleLimit) {
  testing::RawH2Client client(port_);
  const auto id = client.request("GET", "/stream?n=2&delay=600", "");
  // An open stream keeps the connection, however long it takes.
  ASSERT_TRUE(client.run_until([&] { return client.closed(id); }, 5000ms));
  EXPECT_EQ(client.data(id), "chunk-0\nchunk-1\n");
  // Measured from the end of the stream. It was open for about 1200 ms, three times the idle
  // limit, so the 250 ms below show that the limit starts when the last stream is gone.
  const auto idle_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.run_until([&] { return client.connection_ended(); }, 5000ms));
  const auto waited = std::chrono::steady_clock::now() - idle_since;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3000ms);
}

// A small bound on the bodies in flight together.
class ListenerBodyBudgetTest : public ListenerTest {
 protected:
  static constexpr std::size_t kBudget = 100'000;
  ListenerOptions options() const override {
    ListenerOptions o;
    o.max_inflight_body_bytes = kBudget;
    return o;
  }
  // Declares `length` bytes but sends only `sent`; with fewer sent than declared, the upload stays
  // unfinished until the caller sends the rest.
  static std::string post(std::size_t length, std::size_t sent) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
           std::string(sent, 'b');
  }
  // One whole request on its own connection: the reply as received.
  std::string exchange(const std::string& request) {
    testing::RawConnection raw(port_);
    EXPECT_TRUE(raw.send_all(request));
    raw.read_until([](const std::string& in) { return in.find("error=") != std::string::npos; }, 5000ms);
    return raw.received();
  }
};

// Space is taken as bytes arrive, not as declared: a stalled upload holds
// only what it sent. A body that would pass the bound gets 503 with
// Retry-After; one that fits is served, and the space comes back after.
TEST_F(ListenerBodyBudgetTest, BodiesInFlightAreBounded) {
  testing::RawConnection stalled(port_);
  ASSERT_TRUE(stalled.send_all(post(90'000, 50'000)));  // 50,000 held, 90,000 declared
  // Lets the server read the 50,000 bytes first. Until they are counted there would be more room
  // than the checks below assume.
  std::this_thread::sleep_for(300ms);

  // 50,000 + 45,000 fits (declared lengths would not).
  EXPECT_NE(exchange(post(45'000, 45'000)).find("body=45000 too_large=0"), std::string::npos);

  // 50,000 + 60,000 does not.
  for (long version : {CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}) {
    SCOPED_TRACE(version == CURL_HTTP_VERSION_1_1 ? "h1" : "h2");
    // 110,000 together, over the 100,000 allowed, though the body alone would fit.
    const std::string body(60'000, 'b');
    const Reply reply = fetch("/echo", version, "POST", &body);
    EXPECT_EQ(reply.status, 503);
    EXPECT_NE(reply.headers.find("retry-after: 1\r\n"), std::string::npos) << reply.headers;
  }

  // The stalled upload ends: 90,000 fits, is served, and is given back.
  ASSERT_TRUE(stalled.send_all(std::string(40'000, 'b')));
  ASSERT_TRUE(stalled.read_until([](const std::string& in) { return in.find("error=") != std::string::npos; },
                                 5000ms));
  EXPECT_NE(stalled.received().find("body=90000 too_large=0"), std::string::npos) << stalled.received();
  // Together with the 90,000 just served this would pass the bound, so it fits only if that space
  // was returned; even 6,000 bytes left over would make it fail.
  EXPECT_NE(exchange(post(95'000, 95'000)).find("body=95000 too_large=0"), std::string::npos);
}

TEST(ListenerBind, AddressInUseIsAnIoError) {
  asio::io_context io;
  // `first` stays in scope and holds its port for the rest of the test. io is not run: bind()
  // gives its result directly.
  auto first = Listener::bind(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first.ok());
  // Uses the port that the system really chose; asking for port 0 again would just give another
  // free one.
  auto second = Listener::bind(io.get_executor(), (*first)->local_endpoint());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), Error::Kind::Io);
  EXPECT_NE(second.error().display().find("Address already in use"), std::string::npos)
      << second.error().display();
}

}  // namespace
}  // namespace kestrane::http
