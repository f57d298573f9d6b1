// The staged pre-processing of a plain chat request: classify, route, pre-select, compress, judge images.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <span>
#include <vector>

#include "config/config.hpp"
#include "error/result.hpp"
#include "intent/intent_classifier.hpp"
#include "llm/llm_client.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/tool_preselector.hpp"
#include "types/chat.hpp"
#include "types/pipeline.hpp"

namespace kestrane {

// Built once from the configuration and read-only afterwards, so one pipeline
// may serve any number of concurrent requests. Copies share the local model
// client's connection pool.
class Pipeline {
 public:
  // Builds the pipeline and its own local model client on the executor.
  // Fails only when that client cannot be built (a Config error).
  static Result<Pipeline> create(Config config, boost::asio::any_io_executor executor);
  // A pipeline that classifies through the given local model client.
  Pipeline(Config config, LlmClient llm);

  // Runs the stages and logs them (target kestrane::pipeline). Never fails in
  // practice: a failed model classification falls back to the keyword rules.
  // The pipeline must outlive the returned awaitable.
  boost::asio::awaitable<Result<PipelineResult>> process(ProcessRequest request) const;

  // The model's classification, or the keyword classifier's after one WARN
  // line when the model path fails. `messages` must outlive the awaitable.
  boost::asio::awaitable<IntentClassification> classify_intent(std::span<const ChatMessage> messages) const;

  // With text-compression enabled, each tool message's text is shortened by
  // the compressor's rules for listings, files and diffs; every other message,
  // and everything with compression off, is copied unchanged. `removed_bytes`,
  // when given, gets the bytes of text the shortening took out (about 4 to a
  // token). Never returns an error.
  Result<std::vector<ChatMessage>> compress_context(std::span<const ChatMessage> messages,
                                                    std::uint64_t* removed_bytes = nullptr) const;
  // The same in place, without a copy (nothing at all with compression off):
  // the bytes of text taken out.
  std::uint64_t shorten_tool_outputs(std::vector<ChatMessage>& messages) const;

  // One verdict per image, in order: decorative paths are dropped when
  // `drop-decorative` is set, all others pass in compressed form.
  std::vector<ImageProcessingResult> process_images(std::span<const ImageInput> images) const;

  const Config& config() const { return config_; }
  const IntentClassifier& classifier() const { return classifier_; }
  const ImageProcessor& image_processor() const { return image_processor_; }
  const ToolPreSelector& tool_preselector() const { return tool_preselector_; }
  const ContextCompressor& compressor() const { return compressor_; }

 private:
  Config config_;
  IntentClassifier classifier_;
  ImageProcessor image_processor_;
  ToolPreSelector tool_preselector_;
  ContextCompressor compressor_;
};

}  // namespace kestrane
