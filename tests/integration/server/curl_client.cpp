// A small blocking HTTP client on libcurl for driving the proxy in tests.
#include "integration/server/curl_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace kestrane::testing {

namespace {

struct Sink {
  CurlReply* reply;
  std::size_t abort_after;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  sink->reply->body.append(data, n);
  sink->reply->chunk_sizes.push_back(n);
  if (sink->reply->body.size() >= sink->abort_after) return 0;  // aborts the transfer
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<CurlReply*>(user);
  std::size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();  // a 101 or 100 before the final reply
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  reply->headers.emplace_back(std::move(name), std::move(value));
  return n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

const std::string* CurlReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::size_t CurlReply::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

CurlReply perform(const CurlCall& call) {
  static CurlInit init;
  CurlReply reply;
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (call.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }
  if (call.method == "GET" && !call.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (call.method != "POST" || !call.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  switch (call.version) {
    case CurlCall::Version::Http1:
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      break;
    case CurlCall::Version::Http2PriorKnowledge:
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
      break;
    case CurlCall::Version::Http2Upgrade:
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_0);
      break;
  }
  curl_slist* list = nullptr;
  // No "Expect: 100-continue" round trip, no default form content type.
  list = curl_slist_append(list, "Expect:");
  for (const auto& line : call.headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  Sink sink{&reply, call.abort_after_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  CURLcode code = curl_easy_perform(h);
  reply.curl_code = static_cast<int>(code);
  reply.curl_error = error;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &reply.http_version);
  curl_slist_free_all(list);
  return reply;
}

CurlCall json_post(std::string url, std::string body, std::vector<std::string> extra_headers) {
  CurlCall call;
  call.url = std::move(url);
  call.body = std::move(body);
  call.headers = {"Content-Type: application/json"};
  for (auto& h : extra_headers) call.headers.push_back(std::move(h));
  return call;
}

}  // namespace kestrane::testing
