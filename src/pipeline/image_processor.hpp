// Judges from its path whether an image is worth sending on.
#pragma once

#include <string_view>

#include "config/config.hpp"

namespace kestrane {

class ImageProcessor {
 public:
  explicit ImageProcessor(ImagePipelineConfig config) : config_(std::move(config)) {}

  // True for a path (already lower-cased) under an ignored directory, naming
  // a logo, icon, banner and the like, or ending in ".ico" or ".svg".
  bool is_decorative_path(std::string_view path) const;

  const ImagePipelineConfig& config() const { return config_; }

 private:
  ImagePipelineConfig config_;
};

}  // namespace kestrane
