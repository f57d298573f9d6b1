// The outbound client over TLS and through proxies: certificate checks with
// the system store, SSL_CERT_FILE and a CA bundle, the reason of a failed
// check in the error, CONNECT tunnels and absolute-form requests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <thread>

#include "http/client.hpp"
#include "support/fake_http_server.hpp"
#include "support/tls_upstream.hpp"

namespace kestrane::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ConnectProxy;
using testing::TestCertificates;
using testing::TlsUpstream;

// Sets (or clears, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a std::string before anything is set, because the pointer from
  // getenv may stop being valid once setenv or unsetenv runs.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a bare pointer and read again in the destructor, so the name must outlive the object;
  // the tests pass string literals. The value needs no such care, since setenv copies it.
  const char* name_;
  // Empty means the variable did not exist before, which differs from being set to an empty
  // string: the destructor then unsets it instead of writing "".
  std::optional<std::string> old_;
};

class ClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started before the assertion below because gtest calls TearDown even after a fatal failure
    // in SetUp, and joining a thread that was not started would throw.
    thread_ = std::thread([this] { io_.run(); });
    ASSERT_TRUE(certs_.ok) << "openssl could not make the test certificates";
  }
  void TearDown() override {
    // Without the guard, run() returns as soon as no work is left. Releasing it must come before
    // the join, which would otherwise wait forever.
    work_.reset();
    thread_.join();
  }

  // Each call makes a separate client with its own connections. A failed creation is recorded as a
  // test failure and gives nullptr.
  std::shared_ptr<Client> client(ClientOptions options = {}) {
    auto made = Client::create(io_.get_executor(), options);
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : nullptr;
  }

  // One POST: the status and body, or the error's whole chain.
  std::string post(const std::shared_ptr<Client>& c, std::string url) {
    // The coroutine runs on the fixture's thread while the test thread blocks on the future. The
    // lambda holds its own copies of the client pointer and the url, so neither depends on the
    // caller.
    auto future = asio::co_spawn(
        io_,
        [c, url]() -> asio::awaitable<std::string> {
          ClientRequest request{url, {}, "{}", 5s};
          auto response = co_await c->post(std::move(request));
          if (!response.ok()) co_return "error: " + error_chain(response.error());
          auto all = co_await response->read_all();
          if (!all.ok()) co_return "error: " + error_chain(all.error());
          co_return std::to_string(response->status) + " " + *all;
        },
        asio::use_future);
    // Well above the 5s given to the request. Going on after a hang would not help: the unfinished
    // coroutine would keep run() busy and TearDown would block in its join.
    if (future.wait_for(20s) != std::future_status::ready) std::abort();
    return future.get();
  }

  TestCertificates certs_ = TestCertificates::make();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

TEST_F(ClientTlsTest, UnknownAuthorityFailsWithTheCertificateProblem) {
  TlsUpstream upstream(certs_.cert_file, certs_.key_file);
  upstream.start();
  const std::string got = post(client(), upstream.url("/v1/chat/completions"));
  EXPECT_EQ(got, "error: error sending request for url (" + upstream.url("/v1/chat/completions") +
                     ") \u2192 tls handshake error \u2192 certificate verify failed: self-signed certificate in "
                     "certificate chain");
  // The failure comes during the handshake, so no HTTP request may have reached the upstream.
  EXPECT_EQ(upstream.requests(), 0u);
}

TEST_F(ClientTlsTest, TrustedAuthorityFromBundleOrEnvironment) {
  enum class Trust { CaFileSetting, CertFileVariable, CertDirVariable };
  for (const Trust trust : {Trust::CaFileSetting, Trust::CertFileVariable, Trust::CertDirVariable}) {
    SCOPED_TRACE(static_cast<int>(trust));
    ClientOptions options;
    // Lives for one pass of the loop, so the variable is restored before the next source of trust
    // is tried. Otherwise SSL_CERT_FILE from the second pass would still be set in the third and
    // hide a broken SSL_CERT_DIR.
    std::optional<ScopedEnv> env;
    if (trust == Trust::CaFileSetting) options.ca_file = certs_.ca_file;
    if (trust == Trust::CertFileVariable) env.emplace("SSL_CERT_FILE", certs_.ca_file.c_str());
    if (trust == Trust::CertDirVariable) {
      // OpenSSL looks certificates up in a directory by a hash of their subject name; rehash makes
      // the links with those names, so copying the file alone would not be enough.
      ASSERT_EQ(std::system(("mkdir -p '" + certs_.dir + "/store' && cp '" + certs_.ca_file + "' '" + certs_.dir +
                             "/store/' && openssl rehash '" + certs_.dir + "/store' >/dev/null 2>&1")
                                .c_str()),
                0);
      env.emplace("SSL_CERT_DIR", (certs_.dir + "/store").c_str());
    }
    TlsUpstream upstream(certs_.cert_file, certs_.key_file);
    upstream.start();
    // Created after the environment is set, and kept for both posts so that the second can reuse
    // the first one's connection.
    auto c = client(options);
    EXPECT_EQ(post(c, upstream.url()), R"(200 {"tls":true})");
    EXPECT_EQ(post(c, upstream.url()), R"(200 {"tls":true})");
    EXPECT_EQ(upstream.handshakes(), 1u);  // the second request reused the connection
  }
}

TEST_F(ClientTlsTest, UnreadableCaBundleFailsAtCreation) {
  ClientOptions options;
  options.ca_file = certs_.dir + "/missing.pem";
  auto made = Client::create(io_.get_executor(), options);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("missing.pem"), std::string::npos);
}

// A remote name goes through the tunnel unless excluded; a loopback address
// never does, whatever NO_PROXY says.
TEST_F(ClientTlsTest, HttpsGoesThroughTheProxyTunnelUnlessExcludedOrLoopback) {
  TlsUpstream upstream(certs_.cert_file, certs_.key_file);
  upstream.start();
  ConnectProxy proxy;
  proxy.start();
  ClientOptions options;
  options.ca_file = certs_.ca_file;
  const struct {
    const char* name;
    std::string url;
    const char* no_proxy;
    bool tunnelled;
  } cases[] = {
      {"remote name", upstream.named_url(), nullptr, true},
      {"loopback, no exclusions", upstream.url(), nullptr, false},
      {"loopback, other exclusions", upstream.url(), "other.example", false},
      {"loopback, excluded", upstream.url(), "localhost,127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv https_proxy("HTTPS_PROXY", proxy.url().c_str());
    // Both spellings are controlled, so that a proxy setting of the machine running the tests
    // cannot change the result. A null value in the table likewise clears NO_PROXY.
    ScopedEnv lower_https_proxy("https_proxy", nullptr);
    ScopedEnv exclusions("NO_PROXY", c.no_proxy);
    ScopedEnv lower_exclusions("no_proxy", nullptr);
    // One proxy serves the whole table, so each case compares with the count before it: the first
    // case raises it from 0 to 1 and the loopback cases leave it at 1.
    const std::size_t before = proxy.requests().size();
    EXPECT_EQ(post(client(options), c.url), R"(200 {"tls":true})");
    const auto seen = proxy.requests();
    if (!c.tunnelled) {
      EXPECT_EQ(seen.size(), before);
    } else {
      ASSERT_EQ(seen.size(), before + 1);
      // The name goes to the proxy unresolved, with the upstream's real port.
      EXPECT_EQ(seen.back(), "CONNECT upstream.test:" + std::to_string(upstream.port()) + " HTTP/1.1");
    }
  }
}

TEST_F(ClientTlsTest, PlainHttpThroughAProxyUsesTheAbsoluteForm) {
  testing::FakeHttpServer proxy([](const testing::RecordedRequest&) {
    return testing::FakeReply::json(200, R"({"via":"proxy"})");
  });
  proxy.start();
  testing::FakeHttpServer local([](const testing::RecordedRequest&) {
    return testing::FakeReply::json(200, R"({"via":"direct"})");
  });
  local.start();
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  ScopedEnv exclusions("NO_PROXY", nullptr);
  ScopedEnv lower_exclusions("no_proxy", nullptr);
  // The proxy answers for the remote name itself: nothing is resolved or sent elsewhere.
  EXPECT_EQ(post(client(), "http://upstream.test:9/v1/chat/completions"), R"(200 {"via":"proxy"})");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://upstream.test:9/v1/chat/completions");
  // The Host header names the target of the request, not the proxy that the connection goes to.
  EXPECT_EQ(*proxy.requests()[0].header("host"), "upstream.test:9");
  // A local model or upstream on this machine is reached directly.
  const std::string port = std::to_string(local.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(post(client(), "http://" + host + ":" + port + "/v1/chat/completions"), R"(200 {"via":"direct"})");
  }
  // Still the one request from the remote name; the two loopback spellings account for the two
  // requests at the local server.
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(local.request_count(), 2u);
}

}  // namespace
}  // namespace kestrane::http
