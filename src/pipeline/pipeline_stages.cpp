// The pipeline's pure stages: context compression and the image relevance filter.
#include "pipeline/pipeline.hpp"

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

Result<std::vector<ChatMessage>> Pipeline::compress_context(std::span<const ChatMessage> messages) const {
  // The last user message is the question being asked: it goes on whole.
  const ChatMessage* question = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::User) {
      question = &*it;
      break;
    }
  }
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const ChatMessage& message : messages) {
    out.push_back(message);
    // The question is recognised by address, not by content, so an earlier user message with the
    // same text is still shortened.
    if (message.role != MessageRole::User || &message == question) continue;
    MessageContent& content = out.back().content;
    // The test reads the original while the result goes into the copy already pushed to the
    // output, which keeps order and count equal to the input.
    if (const std::string* plain = message.content.text()) {
      if (compressor_.shortens(*plain)) content = compressor_.compress(*plain);
      continue;
    }
    // Only text parts are shortened; images and other parts stay in place.
    if (std::vector<ContentPart>* parts = content.parts()) {
      for (ContentPart& part : *parts) {
        auto* text = std::get_if<ContentPart::Text>(&part.part);
        if (text != nullptr && compressor_.shortens(text->text)) {
          text->text = compressor_.compress(text->text);
        }
      }
    }
  }
  return out;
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
