// A YAML document read into a small tree: anchors and aliases resolved, merge keys
// applied on demand, document order kept, positions remembered for messages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_error.hpp"
#include "error/result.hpp"

namespace kestrane::yaml {

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  // Scalar text; `plain` scalars are typed by their text (null, bool, int, float),
  // quoted and block scalars and "!!str" scalars are always strings.
  std::string text;
  bool plain = false;
  // 1-based position of the node's first character.
  std::size_t line = 0;
  std::size_t column = 0;
  // Sequence items, or mapping keys and values alternating, in document order.
  // Aliases share the anchored node.
  std::vector<std::shared_ptr<const Node>> items;
  // Levels of collections from this node down, itself included, aliases followed:
  // 0 for a scalar, 1 for a collection of scalars. At most kMaxDepth.
  std::size_t height = 0;

  bool is_null() const;
};

// The deepest nesting of collections a document may have, counting the root and
// the nodes that aliases stand for: far beyond any real configuration, small
// enough that walking or freeing a tree recursively stays within the stack.
inline constexpr std::size_t kMaxDepth = 256;

using Entry = std::pair<const Node*, const Node*>;

// The key/value pairs of a mapping with its "<<" merge keys applied: the mapping's
// own pairs first (duplicates kept), then merged pairs whose key is not already there.
// Fails when a merge value is not a mapping or a list of mappings.
Result<std::vector<Entry>, YamlError> mapping_entries(const Node& mapping);

// The root node of a one-document stream; null for a stream without a document.
// Nesting beyond kMaxDepth fails at the collection or alias that goes past it.
Result<std::shared_ptr<const Node>, YamlError> parse(std::string_view text);

}  // namespace kestrane::yaml
