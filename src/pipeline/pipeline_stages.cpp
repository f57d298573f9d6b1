// The pipeline's pure stages: context compression and the image relevance filter.
#include "pipeline/pipeline.hpp"

#include <utility>

#include "types/unicode.hpp"

namespace kestrane {

// Builds the pipeline's parts and holds the stages that neither wait nor call the model. The
// configuration is moved into its member first, and the other parts are then built from that
// member, so it has to stay declared ahead of them. Both stages read their input through a span
// and return new vectors, leaving the caller's messages and images untouched.
Pipeline::Pipeline(Config config, LlmClient llm)
    : config_(std::move(config)),
      classifier_(std::move(llm), config_.routing),
      image_processor_(config_.image_pipeline),
      tool_preselector_(config_.tool_execution),
      compressor_(config_.text_compression) {}

Result<std::vector<ChatMessage>> Pipeline::compress_context(std::span<const ChatMessage> messages,
                                                            std::uint64_t* removed_bytes) const {
  std::vector<ChatMessage> out(messages.begin(), messages.end());
  const std::uint64_t removed = shorten_tool_outputs(out);
  if (removed_bytes != nullptr) *removed_bytes = removed;
  return out;
}

std::uint64_t Pipeline::shorten_tool_outputs(std::vector<ChatMessage>& messages) const {
  std::uint64_t removed = 0;
  if (!compressor_.config().enabled) return removed;
  auto shorten = [&](const std::string& text) {
    auto shorter = compressor_.shorten_tool_output(text);
    if (shorter) removed += text.size() - shorter->size();
    return shorter;
  };
  // Only tool outputs are shortened, each by its own content: the same message
  // comes out the same on every turn, wherever it stands. User messages, the
  // question among them, go on whole.
  for (ChatMessage& message : messages) {
    if (message.role != MessageRole::Tool) continue;
    // Read through the const view: the other one forgets the text's JSON form.
    if (const std::string* plain = std::as_const(message.content).text()) {
      if (auto shorter = shorten(*plain)) message.content = std::move(*shorter);
      continue;
    }
    if (std::vector<ContentPart>* parts = message.content.parts()) {
      for (ContentPart& part : *parts) {
        auto* text = std::get_if<ContentPart::Text>(&part.part);
        if (text == nullptr) continue;
        if (auto shorter = shorten(text->text)) text->text = std::move(*shorter);
      }
    }
  }
  return removed;
}

std::vector<ImageProcessingResult> Pipeline::process_images(std::span<const ImageInput> images) const {
  std::vector<ImageProcessingResult> results;
  results.reserve(images.size());
  for (const ImageInput& image : images) {
    // The path is lower-cased only for the check, and only when dropping is enabled; the result
    // keeps its original spelling.
    const bool drop = config_.image_pipeline.drop_decorative &&
                      image_processor_.is_decorative_path(unicode_lower(image.path));
    if (drop) {
      results.push_back(ImageProcessingResult{image.path, "Decorative image (logo/icon/favicon)", std::nullopt,
                                              std::nullopt, std::nullopt, ImageTransmission::Dropped});
    } else {
      // A kept image carries its path a second time in the result, where a dropped one has no
      // value.
      results.push_back(ImageProcessingResult{image.path, "Image passed relevance check, using compressed format",
                                              std::nullopt, std::nullopt, image.path,
                                              ImageTransmission::Compressed});
    }
  }
  return results;
}

}  // namespace kestrane
