// The request view: what the core needs of a body it relays as received,
// read in one span walk: the few members routing needs, every text that
// leaves the machine and every inline image, each with its place and its byte
// span, so that changes are spliced into the bytes the client sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "json/span_walk.hpp"

namespace kestrane {

// A string value that leaves the machine, decoded.
struct ViewText {
  json::Span span;    // the literal, quotes included
  std::string text;   // decoded
  std::string path;   // "messages.1.content.0.text"
  // Inside a block carrying a signature (a signed thinking block): never edited.
  bool signed_block = false;
  bool dropped = false;  // an opaque value after all (image data, redacted thinking)
  // What a tool gave back: a tool_result's content, a function_call_output's
  // output (the string, or one of its text parts).
  bool tool_output = false;
  // A member name: the literals of every member of that name (the first is `span`).
  std::vector<json::Span> also;
};

// An inline image: a base64 payload with its media type, or a data URL.
struct ViewImage {
  json::Span data;                        // the literal of the payload or URL
  std::optional<json::Span> media_type;   // the literal of a base64 source's media type
  bool data_url = false;
  std::string path;                       // "messages.0.content.1"
};

struct RequestView {
  std::string model;
  bool has_model = false;
  bool stream = false;
  bool has_previous_response = false;
  // Elements of "messages" (Messages) or "input" (Responses) when it is a list.
  std::size_t items = 0;
  std::vector<ViewText> texts;
  std::vector<ViewImage> images;
  // What the local route looks at first: whether the body has tools, the
  // texts of its newest user message (Messages: its text blocks, or its
  // content when that is a string), and in a Responses body the type of its
  // last input item ("message" for one with a role and no type, or for an
  // input that is a string), in a Messages body whether its newest user
  // message holds a tool result.
  bool has_tools = false;
  std::string last_item_type;
  std::optional<std::vector<std::string>> newest_user_texts;
  bool user_tool_result = false;
};

// One walk over a Messages or Responses body; the error when it is not JSON
// (or nests deeper than every front allows). Opaque values (signatures,
// encrypted content, redacted thinking, image and file data) are not texts.
// `also`, when given, is handed the same walk's events (the front's own reader).
Result<RequestView, json::WalkError> read_request_view(std::string_view body,
                                                       json::Visitor* also = nullptr);

}  // namespace kestrane
