// The real Server on 127.0.0.1 port 0 between a fake upstream and a fake local model.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "integration/server/curl_client.hpp"
#include "log/log.hpp"
#include "support/fake_http_server.hpp"

namespace kestrane::testing {

inline constexpr const char* kSecret = "Bearer sk-test-SECRET-4711";

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest();
  ~ProxyTest() override;

  // Starts the proxy with the fakes' URLs in its configuration; `tweak` may
  // change the configuration first.
  void start_proxy(const std::function<void(Config&)>& tweak = {});

  std::string url(std::string_view path) const;
  std::uint16_t port() const { return port_; }
  CurlReply post_chat(std::string body, std::vector<std::string> extra_headers = {});
  CurlReply get(std::string_view path);
  // The /stats document, parsed.
  std::string stats();
  // Finds a number in the stats document by a "section"/"member" path.
  std::uint64_t stat(std::string_view section, std::string_view member);
  std::uint64_t model_stat(std::string_view model, std::string_view member);

  // Every captured message at this level and target.
  std::vector<std::string> lines(log::Level level) const {
    return capture_.messages(level, "kestrane::server");
  }
  // Waits (bounded) until a server line at this level starts with `prefix`.
  bool wait_for_line(log::Level level, std::string_view prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(8)) const;
  // No captured line of any level or target holds the secret.
  void expect_secret_never_logged() const;

  // The local model: plain replies and classification calls (refused with 500).
  static FakeReply local_default(const RecordedRequest& r);

  log::Capture capture_;
  FakeHttpServer upstream_;
  FakeHttpServer local_;
  Config config_;

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// True for the local model client's own classification call.
bool is_classification_call(const RecordedRequest& r);

// An SSE reply body of content events and a usage event.
std::vector<FakeChunk> sse_chunks(std::uint64_t prompt, std::uint64_t completion);

}  // namespace kestrane::testing
