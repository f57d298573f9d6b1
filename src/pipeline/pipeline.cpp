// The staged pre-processing of a plain chat request: classify, route, pre-select, compress, judge images.
#include "pipeline/pipeline.hpp"

#include <chrono>

#include "core/local_route.hpp"
#include "core/request_trace.hpp"
#include "intent/fast_classifier.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace kestrane {
namespace {

constexpr std::string_view kLog = "kestrane::pipeline";

}  // namespace

// The client is built from `config.llm` first and `config` is moved into the Pipeline only
// afterwards; when the client cannot be made, its error is returned and no Pipeline exists.
Result<Pipeline> Pipeline::create(Config config, boost::asio::any_io_executor executor) {
  auto llm = LlmClient::create(config.llm, std::move(executor));
  if (!llm) return std::move(llm).error();
  return Pipeline(std::move(config), std::move(llm).value());
}

// A classifier error does not reach the caller: it is logged and the fast classifier's answer
// takes its place. `messages` is a view, so its owner must outlive the await.
boost::asio::awaitable<IntentClassification> Pipeline::classify_intent(
    std::span<const ChatMessage> messages) const {
  auto classification = co_await classifier_.classify(messages);
  // Counted before the value is moved out below, so both outcomes are recorded.
  metrics::registry().classified(classification ? metrics::ClassifierOutcome::Model
                                                : metrics::ClassifierOutcome::Fallback);
  if (classification) co_return std::move(classification).value();
  log::warn(kLog, "LLM classification failed: {}, falling back to fast classifier",
            classification.error().display());
  co_return FastClassifier::classify_fast(messages);
}

// Takes the request by value, so the coroutine frame owns the messages and images while
// classification is suspended.
boost::asio::awaitable<Result<PipelineResult>> Pipeline::process(ProcessRequest request) const {
  const auto start = std::chrono::steady_clock::now();

  log::info(kLog, "Stage 1: Intent Classification");
  IntentClassification classification = co_await classify_intent(request.messages);
  const Route route = classifier_.make_routing_decision(classification);

  std::vector<LocalCommand> local_commands;
  // Must run before `request.messages` is moved from below. On other routes the command list stays
  // empty.
  if (route == Route::LocalOnly) local_commands = tool_preselector_.select(classification, request.messages);

  std::vector<ChatMessage> messages;
  if (route == Route::LocalThenRemote || route == Route::RemoteOnly) {
    log::info(kLog, "Stage 2-4: Context Compression & Prompt Engineering");
    messages = std::move(request.messages);
    // Shortens the tool outputs in place; the returned amount is divided by kBytesPerToken because
    // savings are noted in tokens.
    note_saved_tokens(SavedReason::Compression, shorten_tool_outputs(messages) / kBytesPerToken);
  } else {
    messages = std::move(request.messages);
  }

  std::vector<ImageProcessingResult> image_results;
  // Does not depend on the route: a LocalOnly request has its images judged too.
  if (config_.image_pipeline.enabled && !request.images.empty()) {
    log::info(kLog, "Stage 5-8: Image Processing ({} images)", request.images.size());
    image_results = process_images(request.images);
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Logged before the return, which moves `classification` away.
  log::info(kLog, "Pipeline completed in {}ms, intent={}, route={}", elapsed.count(),
            classification.intent.name(), route.name());

  co_return PipelineResult{std::move(classification), std::move(messages), std::move(image_results),
                           std::move(local_commands), route == Route::LocalOnly, route};
}

}  // namespace kestrane
