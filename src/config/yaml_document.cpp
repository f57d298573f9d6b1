// YAML events from libfyaml turned into a tree with anchors resolved.
#include "config/yaml_document.hpp"

#include <fmt/format.h>
#include <libfyaml.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "types/unicode.hpp"

namespace kestrane::yaml {
namespace {

std::string token_text(fy_token* token) {
  if (token == nullptr) return {};
  std::size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text == nullptr ? std::string() : std::string(text, len);
}

bool is_string_tag(fy_token* tag) {
  if (tag == nullptr) return false;
  std::string text = token_text(tag);
  return text == "tag:yaml.org,2002:str" || text == "!!str";
}

// Owns the parser and its diagnostics for one parse.
class EventSource {
 public:
  explicit EventSource(std::string_view text) {
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    diag_cfg.fp = nullptr;
    diag_ = fy_diag_create(&diag_cfg);
    if (diag_ != nullptr) fy_diag_set_collect_errors(diag_, true);
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
    cfg.diag = diag_;
    parser_ = fy_parser_create(&cfg);
    if (parser_ != nullptr) fy_parser_set_string(parser_, text.data(), text.size());
  }
  ~EventSource() {
    // After a syntax error libfyaml 0.7.12 can crash while tearing the parser
    // down (a null dereference in its indentation cleanup), so such a parser is
    // left allocated: a few kilobytes, once, on the way to a start-up failure.
    if (parser_ != nullptr && !failed_) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_unref(diag_);
  }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  bool ok() const { return parser_ != nullptr; }
  fy_event* next() {
    fy_event* event = fy_parser_parse(parser_);
    if (event == nullptr) failed_ = true;
    return event;
  }
  void release(fy_event* event) { fy_parser_event_free(parser_, event); }

  YamlError error() {
    if (diag_ != nullptr) {
      void* iter = nullptr;
      if (fy_diag_error* e = fy_diag_errors_iterate(diag_, &iter)) {
        // Diagnostic positions are already 1-based.
        return YamlError(e->msg != nullptr ? e->msg : "invalid YAML",
                         static_cast<std::size_t>(std::max(e->line, 0)),
                         static_cast<std::size_t>(std::max(e->column, 0)));
      }
    }
    return YamlError("invalid YAML");
  }

 private:
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  bool failed_ = false;
};

YamlError too_deep(std::size_t line, std::size_t column) {
  return YamlError(fmt::format("nesting deeper than {} levels", kMaxDepth), line, column);
}

class TreeBuilder {
 public:
  // Whether a node of this height fits below the collections now open.
  bool fits(std::size_t height) const { return open_.size() + height <= kMaxDepth; }
  // Adds a finished node (scalar, alias target, closed collection) to its parent;
  // the caller has checked that it fits.
  void add(std::shared_ptr<const Node> node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else {
      Node& parent = *open_.back().node;
      parent.height = std::max(parent.height, node->height + 1);
      parent.items.push_back(std::move(node));
    }
  }
  std::optional<YamlError> open(Node::Kind kind, std::string anchor, const fy_mark* mark) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->height = 1;
    set_position(*node, mark);
    if (!fits(node->height)) return too_deep(node->line, node->column);
    open_.push_back({std::move(node), std::move(anchor)});
    return std::nullopt;
  }
  void close() {
    Open top = std::move(open_.back());
    open_.pop_back();
    // The anchor becomes visible only once its collection is complete, so an
    // alias can never refer to a node that contains it.
    remember(top.anchor, top.node);
    add(std::move(top.node));
  }
  void remember(const std::string& anchor, std::shared_ptr<const Node> node) {
    if (!anchor.empty()) anchors_[anchor] = std::move(node);
  }
  std::shared_ptr<const Node> lookup(const std::string& anchor) const {
    auto it = anchors_.find(anchor);
    return it == anchors_.end() ? nullptr : it->second;
  }
  std::shared_ptr<const Node> root() const { return root_; }

  static void set_position(Node& node, const fy_mark* mark) {
    if (mark == nullptr) return;
    node.line = static_cast<std::size_t>(mark->line) + 1;
    node.column = static_cast<std::size_t>(mark->column) + 1;
  }

 private:
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
  };
  std::vector<Open> open_;
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> anchors_;
  std::shared_ptr<const Node> root_;
};

bool is_merge_key(const Node& key) {
  return key.kind == Node::Kind::Scalar && key.plain && key.text == "<<";
}

// Flattened mappings by node: an anchored mapping merged many times (possibly
// through other merges) is flattened once, which keeps nested merges linear.
using FlatCache = std::map<const Node*, std::vector<Entry>>;
constexpr int kMaxMergeDepth = 64;

YamlError merge_error(const Node& node) {
  const char* found = node.kind == Node::Kind::Sequence ? "sequence"
                      : node.kind == Node::Kind::Mapping ? "mapping"
                                                         : "scalar";
  return YamlError(
      std::string("expected a mapping or list of mappings for merging, but found ") + found,
      node.line, node.column);
}

Result<const std::vector<Entry>*, YamlError> flatten(const Node& mapping, FlatCache& cache,
                                                     int depth) {
  if (auto it = cache.find(&mapping); it != cache.end()) return &it->second;
  std::vector<Entry> out;
  std::unordered_set<std::string_view> keys;
  std::vector<const Node*> merges;
  for (std::size_t i = 0; i + 1 < mapping.items.size(); i += 2) {
    const Node& key = *mapping.items[i];
    const Node& value = *mapping.items[i + 1];
    if (is_merge_key(key)) {
      merges.push_back(&value);
    } else {
      out.push_back({&key, &value});
      if (key.kind == Node::Kind::Scalar) keys.insert(key.text);
    }
  }
  // Earlier merge sources win over later ones; the mapping's own keys win over all.
  // A merged node can only be an alias of an earlier, complete node, so this
  // recursion always ends.
  auto merge_from = [&](const Node& source) -> std::optional<YamlError> {
    if (source.kind != Node::Kind::Mapping) return merge_error(source);
    // Merge chains deeper than any real document are cut off to bound the stack.
    if (depth >= kMaxMergeDepth) return std::nullopt;
    auto merged = flatten(source, cache, depth + 1);
    if (!merged) return merged.error();
    for (const Entry& e : **merged) {
      if (e.first->kind != Node::Kind::Scalar) continue;
      if (keys.insert(e.first->text).second) out.push_back(e);
    }
    return std::nullopt;
  };
  for (const Node* merge : merges) {
    if (merge->kind == Node::Kind::Sequence) {
      for (const auto& item : merge->items) {
        if (auto failure = merge_from(*item)) return *failure;
      }
    } else if (auto failure = merge_from(*merge)) {
      return *failure;
    }
  }
  return &cache.emplace(&mapping, std::move(out)).first->second;
}

std::optional<YamlError> check_characters(std::string_view text) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      return YamlError("control characters are not allowed", line, column);
    }
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return YamlError("invalid UTF-8", line, column);
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

bool Node::is_null() const {
  if (kind != Kind::Scalar || !plain) return false;
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

Result<std::vector<Entry>, YamlError> mapping_entries(const Node& mapping) {
  FlatCache cache;
  auto entries = flatten(mapping, cache, 0);
  if (!entries) return std::move(entries).error();
  return **entries;
}

Result<std::shared_ptr<const Node>, YamlError> parse(std::string_view text) {
  // The parser is handed valid UTF-8 without control characters only: libfyaml
  // 0.7 can loop forever on a NUL or an invalid byte inside a directive line.
  if (auto failure = check_characters(text)) return *failure;
  EventSource source(text);
  if (!source.ok()) return YamlError("cannot create the YAML parser");
  TreeBuilder builder;
  int documents = 0;
  // Where the previous event ended: the position of an empty scalar, which has no mark.
  fy_mark last_end{};
  while (true) {
    fy_event* event = source.next();
    if (event == nullptr) {
      // The end of the stream comes as STREAM_END; a null event is a parse error.
      return source.error();
    }
    const fy_event_type type = event->type;
    std::optional<YamlError> failure;
    switch (type) {
      case FYET_DOCUMENT_START:
        if (++documents > 1) {
          failure = YamlError("deserializing from YAML containing more than one document is not supported");
        }
        break;
      case FYET_MAPPING_START:
        failure = builder.open(Node::Kind::Mapping, token_text(event->mapping_start.anchor),
                               fy_event_start_mark(event));
        break;
      case FYET_SEQUENCE_START:
        failure = builder.open(Node::Kind::Sequence, token_text(event->sequence_start.anchor),
                               fy_event_start_mark(event));
        break;
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        builder.close();
        break;
      case FYET_SCALAR: {
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::Scalar;
        node->text = token_text(event->scalar.value);
        node->plain = fy_token_scalar_style(event->scalar.value) == FYSS_PLAIN &&
                      !is_string_tag(event->scalar.tag);
        const fy_mark* mark = fy_event_start_mark(event);
        TreeBuilder::set_position(*node, mark != nullptr ? mark : &last_end);
        // Marks point past an opening quote; report the quote itself.
        auto style = fy_token_scalar_style(event->scalar.value);
        if (mark != nullptr && (style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) &&
            node->column > 1) {
          --node->column;
        }
        builder.remember(token_text(event->scalar.anchor), node);
        builder.add(std::move(node));
        break;
      }
      case FYET_ALIAS: {
        std::string name = token_text(event->alias.anchor);
        // The mark points past the "*".
        const fy_mark* mark = fy_event_start_mark(event);
        const std::size_t line = mark ? static_cast<std::size_t>(mark->line) + 1 : 0;
        const std::size_t column = mark ? static_cast<std::size_t>(std::max(mark->column, 1)) : 0;
        if (auto target = builder.lookup(name)) {
          if (builder.fits(target->height)) {
            builder.add(std::move(target));
          } else {
            failure = too_deep(line, column);
          }
        } else {
          failure = YamlError("unknown anchor", line, column);
        }
        break;
      }
      default:
        break;
    }
    if (const fy_mark* end = fy_event_end_mark(event)) last_end = *end;
    source.release(event);
    if (failure) return *failure;
    if (type == FYET_STREAM_END) break;
  }
  return builder.root();
}

}  // namespace kestrane::yaml
