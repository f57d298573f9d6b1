// The one outbound HTTP client: pooled connections, classified failures, streamed bodies.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error/client_error.hpp"
#include "error/result.hpp"
#include "http/message.hpp"

namespace kestrane::http {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Whole request, from sending until the body has been read; 0 = none.
  std::chrono::milliseconds total_timeout{0};
  // A pooled connection unused for this long is closed.
  std::chrono::milliseconds idle_close{30'000};
  std::chrono::seconds tcp_keepalive{15};
  // A PEM bundle of certificate authorities trusted besides the system's.
  std::string ca_file;
};

struct ClientRequest {
  // A constructor rather than aggregate initialisation: g++ 12 destroys a
  // braced aggregate temporary twice when it appears inside a co_await
  // expression, as in co_await client->post({url, headers, body}).
  ClientRequest() = default;
  ClientRequest(std::string url_, Headers headers_, std::string body_,
                std::optional<std::chrono::milliseconds> timeout_ = std::nullopt)
      : url(std::move(url_)), headers(std::move(headers_)), body(std::move(body_)), timeout(timeout_) {}

  std::string url;
  Headers headers;       // sent as given, in addition to content-type
  std::string body;      // sent with content-type application/json
  // Overrides the client's total time-out for this request (0 = none).
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // A GET without a body instead of the POST.
  bool get = false;
};

// A response whose headers have arrived. Destroying it (or its body stream)
// before the end aborts the transfer.
struct ClientResponse {
  int status = 0;
  Headers headers;  // names lower-cased
  std::unique_ptr<BodyStream> body;

  // Reads the rest of the body into one string.
  boost::asio::awaitable<Result<std::string, ClientError>> read_all();
};

// "503 Service Unavailable": the code and its standard reason phrase.
std::string status_text(int status);

class Client {
 public:
  virtual ~Client() = default;

  // Builds a client. Each request runs on its caller's event loop, with that
  // loop's own keep-alive pool; the executor is kept in the signature for the
  // callers that build on one. Fails with the TLS library's message when it
  // cannot be set up.
  static Result<std::shared_ptr<Client>, std::string> create(boost::asio::any_io_executor executor,
                                                             ClientOptions options);

  // POSTs the body (a GET when request.get) and completes when the response headers have arrived (or
  // the request failed). The caller's coroutine resumes on its own executor.
  // Cancelling the awaiting operation before the headers arrive aborts the transfer.
  virtual boost::asio::awaitable<Result<ClientResponse, ClientError>> post(ClientRequest request) = 0;
};

}  // namespace kestrane::http
