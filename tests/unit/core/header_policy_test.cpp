// One header policy for every front: what goes to the remote API, what comes back.
#include "core/header_policy.hpp"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

// Feeds a wide set of headers through the request and reply filters and compares the names that
// survive, in order. The helper reduces a header list to its names, so values are looked up
// separately where they matter. Requests are filtered by provider, so a credential or version
// header meant for one API does not reach the other. Replies are filtered with a flag that says
// whether the body is a stream, which changes the headers that are added.
std::vector<std::string> names(const http::Headers& headers) {
  std::vector<std::string> out;
  for (const http::Header& h : headers) out.push_back(h.name);
  return out;
}

TEST(HeaderPolicyTest, WhatGoesToTheRemoteApi) {
  // Two names are in mixed case, X-Kestrane-Debug and Sec-Fetch-Mode, so the filter must ignore
  // case when it drops them.
  const http::Headers client = {
      {"host", "127.0.0.1:8080"}, {"content-length", "12"}, {"content-type", "application/json"},
      {"connection", "keep-alive"}, {"transfer-encoding", "chunked"}, {"accept-encoding", "gzip"},
      {"authorization", "Bearer k"}, {"x-api-key", "sk-ant"}, {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", "x"}, {"openai-organization", "org"}, {"openai-project", "p"},
      {"user-agent", "agent/1"}, {"x-request-id", "r1"}, {"x-kestrane-bypass", "1"},
      {"X-Kestrane-Debug", "1"}, {"cookie", "c=1"}, {"origin", "http://evil.test"},
      {"referer", "http://evil.test/"}, {"sec-fetch-site", "cross-site"}, {"Sec-Fetch-Mode", "cors"},
      {"x-stainless-lang", "js"}, {":authority", "h"}, {"proxy-authorization", "Basic x"},
      {"accept", "text/event-stream"}};
  // authorization goes to both providers, while x-api-key and the anthropic- headers are held back
  // here and the openai- headers are held back below.
  EXPECT_EQ(names(upstream_headers(client, Provider::OpenAI)),
            (std::vector<std::string>{"authorization", "openai-organization", "openai-project",
                                      "user-agent", "x-request-id", "x-stainless-lang", "accept"}));
  EXPECT_EQ(names(upstream_headers(client, Provider::Anthropic)),
            (std::vector<std::string>{"authorization", "x-api-key", "anthropic-version",
                                      "anthropic-beta", "user-agent", "x-request-id",
                                      "x-stainless-lang", "accept"}));
}

TEST(HeaderPolicyTest, WhatComesBack) {
  const http::Headers upstream = {
      {"content-type", "application/json"}, {"content-length", "99"}, {"transfer-encoding", "chunked"},
      {"connection", "close"}, {"retry-after", "7"}, {"x-ratelimit-remaining-requests", "0"},
      {"anthropic-ratelimit-tokens-remaining", "5"}, {"request-id", "req_1"},
      {"x-request-id", "up-1"}, {"openai-processing-ms", "12"}};
  http::Headers plain = reply_headers(upstream, false);
  // The upstream's x-request-id keeps its place and value but gets a new name, while request-id
  // passes unchanged. Length, transfer coding and connection headers belong to the upstream
  // connection and are dropped.
  EXPECT_EQ(names(plain),
            (std::vector<std::string>{"content-type", "retry-after", "x-ratelimit-remaining-requests",
                                      "anthropic-ratelimit-tokens-remaining", "request-id",
                                      "x-kestrane-request-id", "openai-processing-ms"}));
  EXPECT_EQ(*http::find_header(plain, "x-kestrane-request-id"), "up-1");
  http::Headers stream = reply_headers({{"content-type", "text/event-stream"}}, true);
  EXPECT_EQ(names(stream), (std::vector<std::string>{"content-type", "cache-control", "x-accel-buffering"}));
  // With no content type from upstream, the stream flag picks the default.
  EXPECT_EQ(*http::find_header(reply_headers({}, false), "content-type"), "application/json");
  EXPECT_EQ(*http::find_header(reply_headers({}, true), "content-type"), "text/event-stream");
}

}  // namespace
}  // namespace kestrane
