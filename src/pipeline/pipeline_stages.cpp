// The pipeline's pure stages: context compression and the image relevance filter.
#include "pipeline/pipeline.hpp"

#include "types/unicode.hpp"

namespace kestrane {

Pipeline::Pipeline(Config config, LlmClient llm)
    : config_(std::move(config)),
      classifier_(std::move(llm), config_.routing),
      image_processor_(config_.image_pipeline),
      tool_preselector_(config_.tool_execution),
      compressor_(config_.text_compression) {}

Result<std::vector<ChatMessage>> Pipeline::compress_context(std::span<const ChatMessage> messages) const {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const ChatMessage& message : messages) {
    if (message.role != MessageRole::User) {
      out.push_back(message);
      continue;
    }
    const std::string* plain = message.content.text();
    std::string compressed =
        plain != nullptr ? compressor_.compress(*plain) : compressor_.compress(message.content.text_content());
    out.push_back(ChatMessage{MessageRole::User, std::move(compressed), message.name, message.tool_call_id,
                              message.tool_calls, message.extra});
  }
  return out;
}

std::vector<ImageProcessingResult> Pipeline::process_images(std::span<const ImageInput> images) const {
  std::vector<ImageProcessingResult> results;
  results.reserve(images.size());
  for (const ImageInput& image : images) {
    const bool drop = config_.image_pipeline.drop_decorative &&
                      image_processor_.is_decorative_path(unicode_lower(image.path));
    if (drop) {
      results.push_back(ImageProcessingResult{image.path, "Decorative image (logo/icon/favicon)", std::nullopt,
                                              std::nullopt, std::nullopt, ImageTransmission::Dropped});
    } else {
      results.push_back(ImageProcessingResult{image.path, "Image passed relevance check, using compressed format",
                                              std::nullopt, std::nullopt, image.path,
                                              ImageTransmission::Compressed});
    }
  }
  return results;
}

}  // namespace kestrane
