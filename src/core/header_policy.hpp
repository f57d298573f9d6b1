// One policy for the headers that cross the proxy, on every front and both
// protocols: which of the client's headers go to the remote API, and which of
// the remote API's reply headers come back.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace kestrane {

// The style of the remote API a request goes to: each takes its own
// credential headers, never the other's.
enum class Provider : unsigned char { OpenAI, Anthropic };

// The client's headers as the remote API gets them: every end-to-end header
// but Host, the framing (the outbound client writes its own), Accept-Encoding
// (answers are relayed as they come, so they come unencoded), the proxy's own
// x-kestrane-* headers, the browser's (Cookie, Origin, Referer, Sec-Fetch-*)
// and the other provider's credential and version headers.
http::Headers upstream_headers(const http::Headers& client, Provider provider);

// Whether a reply header of the remote API reaches the client: all end-to-end
// headers (Retry-After, rate limits, request ids included) but the framing,
// which the listener writes itself.
bool relayed_reply_header(std::string_view name);

// The relayed headers of `from` appended to `to`; the remote API's own
// x-request-id comes back as x-kestrane-request-id, since the reply's
// x-request-id is the proxy's id of the request.
void copy_reply_headers(const http::Headers& from, http::Headers& to);

// The headers of a reply relayed from `from`: the relayed ones, then a
// content type when none came (JSON, or an event stream for `stream`), and
// for a stream the headers that keep it from being cached or buffered.
http::Headers reply_headers(const http::Headers& from, bool stream);
// The same, taking the values out of `from` rather than copying them.
http::Headers reply_headers(http::Headers&& from, bool stream);

// Sets a header, replacing every earlier one of that name.
void set_header(http::Headers& headers, std::string_view name, std::string value);

}  // namespace kestrane
