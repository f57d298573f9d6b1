// Pure rules of the chat entry: body rejections, the two request headers, and
// the answers the proxy builds itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "http/message.hpp"
#include "json/codec.hpp"
#include "types/chat.hpp"

namespace kestrane {

struct Config;

// The request's model under which it is logged and counted: an exact copy.
std::string modified_model_name(std::string_view model);

// application/json (parameters allowed) or application/<anything>+json.
bool is_json_content_type(std::string_view value);

// Visible ASCII (0x20-0x7E) or tab only.
bool is_header_text(std::string_view value);

// Reads the body into a request, or gives the plain-text rejection reply
// (415, 413, 400 read failure, 400 syntax, 422 data; first that applies).
// The body moves out of `request` into the text the record shares.
Result<ChatCompletionRequest, http::Response> read_chat_body(http::Request& request,
                                                             ReadOptions options = {});

// The first "authorization" header when it is valid header text; absent otherwise.
std::optional<std::string> read_authorization(const http::Headers& headers);

// True when the first "x-kestrane-bypass" header is "true" in any ASCII case.
bool read_bypass(const http::Headers& headers);

// Sum of each message's text bytes divided by 4 (rounded down per message).
std::uint64_t estimate_prompt_tokens(const std::vector<ChatMessage>& messages);

// Sum of each message's text bytes; feeds failure log lines only.
std::uint64_t estimate_body_bytes(const std::vector<ChatMessage>& messages);

// The answer of the cache route (status 200).
std::string cache_answer();

// The upstream host of a base URL: leading "https://" then "http://" removed
// (repeatedly), then cut before the first "/". A port stays part of it.
std::string upstream_host(std::string_view upstream_url);

// What the TCP probe of an unreachable upstream connects to: its host with
// the URL's own port, else port 443.
std::string upstream_probe_target(std::string_view upstream_url);

}  // namespace kestrane
