// Compression of the tool outputs of a body relayed as received (Messages
// tool_result blocks, Responses function_call_output items): each shortened
// text becomes an edit of the original bytes, as the egress guard's
// redactions do.
#pragma once

#include <cstdint>
#include <vector>

#include "core/request_view.hpp"
#include "json/span_walk.hpp"

namespace kestrane {

struct AppState;
class ContextCompressor;

// Adds to `edits` the shortened form of each tool-output text of `view` (by
// its content alone, with the compressor's note). A text that an edit in
// `edits` already replaces (a redaction) is shortened in its edited form, in
// that edit. Texts of signed blocks are never touched. Returns the bytes of
// text taken out. Nothing happens when the compressor is off.
std::uint64_t shorten_tool_outputs(const ContextCompressor& compressor, const RequestView& view,
                                   std::vector<json::Edit>& edits);

// The same with the request's setting, counting what it took out as saved
// tokens (estimated, reason "compression") on the current request.
void compress_view(const AppState& state, const RequestView& view, std::vector<json::Edit>& edits);

}  // namespace kestrane
