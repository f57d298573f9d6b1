// A small blocking HTTP client on libcurl for driving the proxy in tests.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrane::testing {

struct CurlCall {
  enum class Version { Http1, Http2PriorKnowledge, Http2Upgrade };

  std::string method = "POST";
  std::string url;
  // "name: value" lines; "name:" removes a header curl would add itself.
  std::vector<std::string> headers;
  std::optional<std::string> body;
  Version version = Version::Http1;
  // Abort the transfer (closing the connection) once this many body bytes arrived.
  std::size_t abort_after_bytes = std::numeric_limits<std::size_t>::max();
  long timeout_ms = 15000;
};

struct CurlReply {
  int curl_code = 0;      // CURLE_OK is 0
  std::string curl_error;
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  std::vector<std::size_t> chunk_sizes;  // sizes of the body pieces as they arrived

  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

CurlReply perform(const CurlCall& call);

// A JSON POST with the usual content type.
CurlCall json_post(std::string url, std::string body, std::vector<std::string> extra_headers = {});

}  // namespace kestrane::testing
