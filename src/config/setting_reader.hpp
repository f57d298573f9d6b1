// Reading YAML nodes into the configuration record: the readers of each value
// type, the key tables of the sections' mappings and where in the document the
// reader is (for messages and notes). The sections' key tables are in
// sections.cpp, the value readers in setting_reader.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/config_error.hpp"
#include "config/yaml_document.hpp"

namespace kestrane::config_detail {

using yaml::Node;
using Failure = std::optional<YamlError>;

// "llm.max-context" for the setting being read; empty at the top level.
std::string current_setting();
// Where a list item or a map key of a setting is written, for the findings.
void note_value(std::string name, const Node& node);
// "<setting>: expected <expected>, found <what the node is>".
YamlError invalid_type(const Node& node, std::string_view expected);

// Values (setting_reader.cpp).
Failure read(const Node& node, std::string& out);
Failure read(const Node& node, std::optional<std::string>& out);
Failure read(const Node& node, bool& out);
Failure read(const Node& node, std::uint8_t& out);
Failure read(const Node& node, std::uint32_t& out);
Failure read(const Node& node, std::uint64_t& out);
Failure read(const Node& node, float& out);
Failure read(const Node& node, double& out);
Failure read(const Node& node, std::optional<double>& out);
Failure read(const Node& node, std::vector<std::string>& out);
// A mapping of text keys to text values, in document order.
Failure read(const Node& node, std::vector<std::pair<std::string, std::string>>& out);

// Sections and the lists of records in them (sections.cpp).
Failure read(const Node& node, Config& c);
Failure read(const Node& node, ServerConfig& c);
Failure read(const Node& node, LlmConfig& c);
Failure read(const Node& node, RoutingConfig& c);
Failure read(const Node& node, TextCompressionConfig& c);
Failure read(const Node& node, ImagePipelineConfig& c);
Failure read(const Node& node, ToolExecutionConfig& c);
Failure read(const Node& node, CacheConfig& c);
Failure read(const Node& node, LoggingConfig& c);
Failure read(const Node& node, EgressGuardConfig& c);
Failure read(const Node& node, MessagesConfig& c);
Failure read(const Node& node, PricingConfig& c);
Failure read(const Node& node, std::vector<ModelPrice>& out);
Failure read(const Node& node, std::vector<EgressGuardRuleConfig>& out);

// One known key of a mapping and how its value is read into the record.
struct Field {
  std::string_view key;
  std::function<Failure(const Node&)> read;
};

template <class T>
Field field(std::string_view key, T& target) {
  return {key, [&target](const Node& node) { return read(node, target); }};
}

// Reads a mapping by its known keys, in document order; unknown keys are skipped
// whatever their value, a known key given twice fails. A failure names the key
// whose value it is about.
Failure read_fields(const Node& node, std::string_view struct_name, std::span<const Field> fields);

// Reads a whole document into `config`; `notes`, when given, gets where each
// setting, list item and unknown key is written.
Failure read_document(const Node& root, Config& config, ConfigNotes* notes);

}  // namespace kestrane::config_detail
