// Tool outputs of a relayed body, shortened in place.
#include "core/view_compression.hpp"

#include <unordered_map>

#include "core/local_route.hpp"
#include "core/request_trace.hpp"
#include "json/codec.hpp"
#include "pipeline/context_compressor.hpp"
#include "server/app_state.hpp"
#include "types/usage.hpp"

namespace kestrane {

// Replaces tool outputs by shorter forms, recorded as edits of the original bytes, and reports the
// bytes removed, which compress_view books as estimated tokens.
std::uint64_t shorten_tool_outputs(const ContextCompressor& compressor, const RequestView& view,
                                   std::vector<json::Edit>& edits) {
  if (!compressor.config().enabled) return 0;
  // The edits made so far, by where they begin.
  std::unordered_map<std::size_t, std::size_t> edited;
  // Positions are stored, not pointers, because push_back below may move the edits.
  for (std::size_t i = 0; i < edits.size(); ++i) edited.emplace(edits[i].span.begin, i);
  std::uint64_t removed = 0;
  for (const ViewText& t : view.texts) {
    if (!t.tool_output || t.signed_block || t.dropped) continue;
    auto it = edited.find(t.span.begin);
    // A prior edit is reused only if it covers exactly this text; a second edit of one span would
    // conflict with it.
    json::Edit* prior = it != edited.end() && edits[it->second].span.end == t.span.end
                            ? &edits[it->second]
                            : nullptr;
    // An edit holds a JSON literal, so it is decoded before shortening and encoded again
    // afterwards.
    const std::string now = prior != nullptr ? json::decode_string(prior->text) : std::string();
    const std::string& text = prior != nullptr ? now : t.text;
    std::optional<std::string> shorter = compressor.shorten_tool_output(text);
    if (!shorter) continue;
    // Sizes are of decoded text, without JSON escapes: 5000 bytes cut to 1200 add 3800.
    removed += text.size() - shorter->size();
    std::string literal;
    append_json_string(literal, *shorter);
    if (prior != nullptr) {
      prior->text = std::move(literal);
    } else {
      edits.push_back(json::Edit{t.span, std::move(literal)});
    }
  }
  return removed;
}

void compress_view(const AppState& state, const RequestView& view, std::vector<json::Edit>& edits) {
  const ContextCompressor& compressor = state.pipeline.compressor();
  if (!compressor.config().enabled) return;
  const std::uint64_t removed = shorten_tool_outputs(compressor, view, edits);
  // Dividing the sum once rounds down once, not per text.
  note_saved_tokens(SavedReason::Compression, removed / kBytesPerToken);
}

}  // namespace kestrane
