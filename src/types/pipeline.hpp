// Records exchanged by the pipeline stages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace kestrane {

// Plain records that carry a request into the pipeline and its outcome back out. A request holds
// messages, images and optional tools; a result pairs the classification and route with messages,
// image outcomes and local commands.
struct ImageInput {
  std::string path;
  std::optional<std::string> data;  // carried along; no stage reads it
};

enum class ImageTransmission : std::uint8_t {
  Original = 0, Resized = 1, Compressed = 2, Described = 3, Dropped = 4,
};

struct ImageProcessingResult {
  std::string path;
  std::string verdict;
  std::optional<std::string> ocr_text;     // always absent
  std::optional<std::string> caption;      // always absent
  std::optional<std::string> compressed_path;
  // Starts as Compressed, not as the zero value Original, so any other outcome must be set
  // explicitly.
  ImageTransmission transmission = ImageTransmission::Compressed;
};

struct LocalCommand {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;  // always absent
  bool requires_confirmation = false;      // always false
};

struct ProcessRequest {
  std::vector<ChatMessage> messages;
  std::vector<ImageInput> images;
  // No value and an empty list stay distinct.
  std::optional<std::vector<Tool>> tools;
};

struct PipelineResult {
  IntentClassification classification;
  std::vector<ChatMessage> messages;
  std::vector<ImageProcessingResult> image_results;
  std::vector<LocalCommand> local_commands;
  // An untouched result is not local, matching the RemoteOnly default below.
  bool use_local = false;
  Route route = Route::RemoteOnly;
};

}  // namespace kestrane
