// Proposes local listing and counting commands for requests answered locally.
#pragma once

#include <span>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"
#include "types/pipeline.hpp"

namespace kestrane {

class ToolPreSelector {
 public:
  explicit ToolPreSelector(ToolExecutionConfig config) : config_(std::move(config)) {}

  // The commands for a SHELL request, or a SIMPLE_CODE one above 0.8
  // confidence; empty when tool execution is disabled. Runs nothing.
  std::vector<LocalCommand> select(const IntentClassification& classification,
                                   std::span<const ChatMessage> messages) const;
  // An "ls" for listing questions about src or tests, then a "find" for
  // counting questions about files, read from the last user message.
  std::vector<LocalCommand> extract_commands(std::span<const ChatMessage> messages) const;

  const ToolExecutionConfig& config() const { return config_; }

 private:
  ToolExecutionConfig config_;
};

}  // namespace kestrane
