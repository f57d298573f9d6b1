// Cuts long texts to their first lines behind a one-line notice.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace kestrane {

class ContextCompressor {
 public:
  explicit ContextCompressor(TextCompressionConfig config) : config_(std::move(config)) {}

  // A text of more than `max-files-in-listing` lines becomes the notice
  // "[Output truncated: L lines -> showing first N]" and its first N lines,
  // each ended by "\n"; a shorter text comes back unchanged.
  std::string compress(std::string_view text) const;
  // Whether compress would change the text.
  bool shortens(std::string_view text) const;

  const TextCompressionConfig& config() const { return config_; }

 private:
  TextCompressionConfig config_;
};

}  // namespace kestrane
