// The configuration record: defaults, reading from YAML, validation and loading.
#include "config/config.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include "config/nearest_key.hpp"
#include "config/yaml_document.hpp"
#include "error/io_error.hpp"
#include "log/log.hpp"
#include "types/unicode.hpp"

namespace kestrane {

std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }
std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }
std::vector<std::string> default_ignore_tags() {
  return {"system-reminder",  "environment_details", "environment_context",
          "user_instructions", "file_content",       "folder_content"};
}
std::vector<std::string> default_auxiliary_models() {
  return {"*haiku*", "*-mini", "*-mini-*", "*-nano", "*-nano-*", "*flash-lite*", "*-flash-8b*"};
}
std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}
std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::string default_cache_dir() { return "kestrane"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }
std::string default_ocr_engine() { return "tesseract"; }

ToolExecutionConfig ToolExecutionConfig::section_default() {
  ToolExecutionConfig config;
  config.require_confirmation_for = {"rm"};
  return config;
}

bool operator==(const RoutingConfig& a, const RoutingConfig& b) {
  return a.local_only_intents == b.local_only_intents &&
         a.remote_only_intents == b.remote_only_intents &&
         a.fast_local_intents == b.fast_local_intents &&
         std::bit_cast<std::uint32_t>(a.confidence_threshold) ==
             std::bit_cast<std::uint32_t>(b.confidence_threshold) &&
         a.uncertain_fallback_to_remote == b.uncertain_fallback_to_remote &&
         a.local_unavailable_fallback_to_remote == b.local_unavailable_fallback_to_remote &&
         a.ignore_tags == b.ignore_tags && a.auxiliary_models == b.auxiliary_models &&
         a.auxiliary_to_local == b.auxiliary_to_local;
}

// ---- reading ---------------------------------------------------------------

namespace {

using yaml::Node;
using Failure = std::optional<YamlError>;

// What a plain scalar's text denotes under the YAML 1.2 core schema.
struct Scalar {
  enum class Type { Null, Bool, Int, Float, String } type = Type::String;
  bool boolean = false;
  bool negative = false;
  std::uint64_t magnitude = 0;  // of an integer
  bool int_overflow = false;    // an integer too large for 64 bits
  double number = 0;            // of a float or an integer
  bool infinity = false;        // written as .inf or -.inf
};

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

bool is_float_text(std::string_view s) {
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

Scalar classify(const Node& node) {
  Scalar s;
  if (!node.plain) return s;
  std::string_view t = node.text;
  if (node.is_null()) {
    s.type = Scalar::Type::Null;
    return s;
  }
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    s.type = Scalar::Type::Bool;
    s.boolean = t[0] == 't' || t[0] == 'T';
    return s;
  }
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 0;
  std::string_view digits;
  if (body.size() > 2 && body[0] == '0' && body[1] == 'x' && all_of(body.substr(2), is_hex)) {
    base = 16;
    digits = body.substr(2);
  } else if (body.size() > 2 && body[0] == '0' && body[1] == 'o' && all_of(body.substr(2), is_octal)) {
    base = 8;
    digits = body.substr(2);
  } else if (all_of(body, is_digit)) {
    base = 10;
    digits = body;
  }
  if (base != 0) {
    s.type = Scalar::Type::Int;
    s.negative = negative;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s.magnitude, base);
    s.int_overflow = ec == std::errc::result_out_of_range;
    s.number = static_cast<double>(s.magnitude) * (negative ? -1.0 : 1.0);
    if (s.int_overflow) s.number = std::strtod(std::string(t).c_str(), nullptr);
    if (negative && s.magnitude == 0) s.negative = false;
    return s;
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    s.type = Scalar::Type::Float;
    s.number = std::numeric_limits<double>::quiet_NaN();
    return s;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    s.type = Scalar::Type::Float;
    s.infinity = true;
    s.number = negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    return s;
  }
  if (is_float_text(t)) {
    s.type = Scalar::Type::Float;
    s.number = std::strtod(std::string(t).c_str(), nullptr);
    return s;
  }
  return s;
}

// How the reader's messages name a value it did not expect.
std::string unexpected(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Sequence: return "a list";
    case Node::Kind::Mapping: return "a mapping";
    case Node::Kind::Scalar: break;
  }
  Scalar s = classify(node);
  switch (s.type) {
    case Scalar::Type::Null: return "nothing (null)";
    case Scalar::Type::Bool: return fmt::format("`{}`", s.boolean);
    case Scalar::Type::Int:
    case Scalar::Type::Float: return fmt::format("`{}`", node.text);
    case Scalar::Type::String: break;
  }
  return "the text " + debug_quote(node.text);
}

std::string current_setting();

// "llm.max-context: " for the setting being read; empty at the top level.
std::string setting_prefix() {
  std::string name = current_setting();
  return name.empty() ? std::string("the configuration: ") : name + ": ";
}

YamlError invalid_type(const Node& node, std::string_view expected) {
  return YamlError(fmt::format("{}expected {}, found {}", setting_prefix(), expected, unexpected(node)), node.line,
                   node.column);
}

YamlError out_of_range(const Node& node, std::string_view allowed) {
  return YamlError(fmt::format("{}{} is out of range {}", setting_prefix(), node.text, allowed), node.line,
                   node.column);
}

// The values a whole-number setting allows: its type's range, narrowed for the
// settings whose validation asks for more.
std::pair<std::uint64_t, std::uint64_t> allowed_range(std::uint64_t type_max) {
  const std::string name = current_setting();
  if (name == "image-pipeline.jpeg-quality") return {1, 100};
  if (name == "image-pipeline.max-dimension") return {1, type_max};
  return {0, type_max};
}

Failure read(const Node& node, std::string& out) {
  if (node.kind != Node::Kind::Scalar || node.is_null()) return invalid_type(node, "a text");
  out = node.text;
  return std::nullopt;
}

Failure read(const Node& node, std::optional<std::string>& out) {
  if (node.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string text;
  if (auto failure = read(node, text)) return failure;
  out = std::move(text);
  return std::nullopt;
}

Failure read(const Node& node, bool& out) {
  if (node.kind == Node::Kind::Scalar) {
    Scalar s = classify(node);
    if (s.type == Scalar::Type::Bool) {
      out = s.boolean;
      return std::nullopt;
    }
  }
  return invalid_type(node, "true or false");
}

template <class U>
Failure read_unsigned(const Node& node, U& out) {
  const auto [min, max] = allowed_range(std::numeric_limits<U>::max());
  const std::string allowed = fmt::format("{}..{}", min, max);
  if (node.kind == Node::Kind::Scalar) {
    Scalar s = classify(node);
    if (s.type == Scalar::Type::Int) {
      if (s.negative || s.int_overflow || s.magnitude > std::numeric_limits<U>::max()) {
        return out_of_range(node, allowed);
      }
      out = static_cast<U>(s.magnitude);
      return std::nullopt;
    }
  }
  return invalid_type(node, "a whole number in " + allowed);
}

Failure read(const Node& node, std::uint8_t& out) { return read_unsigned(node, out); }
Failure read(const Node& node, std::uint32_t& out) { return read_unsigned(node, out); }
Failure read(const Node& node, std::uint64_t& out) { return read_unsigned(node, out); }

Failure read(const Node& node, float& out) {
  if (node.kind == Node::Kind::Scalar) {
    Scalar s = classify(node);
    if (s.type == Scalar::Type::Float || s.type == Scalar::Type::Int) {
      // A number that rounds beyond the largest float is out of range; only
      // .inf and -.inf are read as infinities.
      const float value = static_cast<float>(s.number);
      if (std::isinf(value) && !s.infinity) return out_of_range(node, "-3.4e38..3.4e38");
      out = value;
      return std::nullopt;
    }
  }
  return invalid_type(node, "a number");
}

Failure read(const Node& node, double& out) {
  if (node.kind == Node::Kind::Scalar) {
    Scalar s = classify(node);
    if (s.type == Scalar::Type::Float || s.type == Scalar::Type::Int) {
      out = s.number;
      return std::nullopt;
    }
  }
  return invalid_type(node, "f64");
}

Failure read(const Node& node, std::optional<double>& out) {
  if (node.is_null()) {
    out.reset();
    return std::nullopt;
  }
  double value = 0;
  if (auto failure = read(node, value)) return failure;
  out = value;
  return std::nullopt;
}

// Where a list item or a map key of a setting is written, for the findings.
void note_value(std::string name, const Node& node);

Failure read(const Node& node, std::vector<std::string>& out) {
  if (node.kind != Node::Kind::Sequence) return invalid_type(node, "a list of texts");
  std::vector<std::string> items;
  items.reserve(node.items.size());
  for (const auto& item : node.items) {
    std::string text;
    if (auto failure = read(*item, text)) return failure;
    note_value(fmt::format("{}[{}]", current_setting(), items.size()), *item);
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return std::nullopt;
}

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
Failure read(const Node& node, std::optional<double>& out);
Failure read(const Node& node, std::vector<std::pair<std::string, std::string>>& out);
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

// Where the reader is in the document while it reads one: the dotted path of
// the enclosing mapping and the notes to fill. The field readers are plain
// functions of (node, target), so the one reading in progress on this thread
// is reached through this pointer; from_yaml sets and clears it.
struct ReadScope {
  ConfigNotes* notes = nullptr;
  std::string prefix;
};
thread_local ReadScope* t_scope = nullptr;

std::string current_setting() {
  if (t_scope == nullptr || t_scope->prefix.empty()) return {};
  return t_scope->prefix.substr(0, t_scope->prefix.size() - 1);
}

void note_value(std::string name, const Node& node) {
  if (t_scope == nullptr || t_scope->notes == nullptr) return;
  t_scope->notes->values.push_back({std::move(name), node.line, node.column, {}});
}

// Reads a mapping by its known keys, in document order; unknown keys are skipped
// whatever their value, a known key given twice fails. A failure names the key
// whose value it is about.
Failure read_fields(const Node& node, std::string_view struct_name, std::span<const Field> fields) {
  (void)struct_name;
  if (node.kind != Node::Kind::Mapping) return invalid_type(node, "a mapping of settings");
  std::vector<bool> seen(fields.size(), false);
  auto entries = yaml::mapping_entries(node);
  if (!entries) return std::move(entries).error();
  ReadScope* scope = t_scope;
  for (const auto& [key, value] : *entries) {
    if (key->kind != Node::Kind::Scalar) continue;
    std::string name = scope != nullptr ? scope->prefix + key->text : key->text;
    bool known = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key->text) continue;
      known = true;
      if (seen[i]) {
        YamlError duplicate(fmt::format("duplicate field `{}`", key->text), key->line, key->column);
        duplicate.set_key(name);
        return duplicate;
      }
      seen[i] = true;
      if (scope != nullptr && scope->notes != nullptr) {
        scope->notes->settings.push_back({name, key->line, key->column, {}});
      }
      Failure failure;
      if (scope != nullptr) {
        std::string outer = std::exchange(scope->prefix, name + ".");
        failure = fields[i].read(*value);
        scope->prefix = std::move(outer);
      } else {
        failure = fields[i].read(*value);
      }
      if (failure) {
        if (failure->key().empty()) failure->set_key(name);
        return failure;
      }
      break;
    }
    if (!known && scope != nullptr && scope->notes != nullptr) {
      std::vector<std::string_view> known;
      known.reserve(fields.size());
      for (const Field& f : fields) known.push_back(f.key);
      std::string nearest = nearest_key(key->text, known);
      if (!nearest.empty()) nearest = scope->prefix + nearest;
      scope->notes->unknown_keys.push_back({name, key->line, key->column, std::move(nearest)});
    }
  }
  return std::nullopt;
}

Failure read(const Node& node, ServerConfig& c) {
  const Field fields[] = {field("bind", c.bind), field("upstream-url", c.upstream_url),
                          field("upstream-timeout-secs", c.upstream_timeout_secs),
                          field("sanitize-tools", c.sanitize_tools),
                          field("keep-alive-timeout-secs", c.keep_alive_timeout_secs),
                          field("header-timeout-secs", c.header_timeout_secs),
                          field("http2-idle-timeout-secs", c.http2_idle_timeout_secs),
                          field("forward-unknown-fields", c.forward_unknown_fields),
                          field("ca-file", c.ca_file),
                          field("shutdown-grace-secs", c.shutdown_grace_secs),
                          field("allowed-hosts", c.allowed_hosts),
                          field("cors-allowed-origins", c.cors_allowed_origins),
                          field("recent-requests", c.recent_requests),
                          field("max-body-bytes", c.max_body_bytes),
                          field("threads", c.threads), field("body-timeout-secs", c.body_timeout_secs),
                          field("max-inflight-body-bytes", c.max_inflight_body_bytes)};
  return read_fields(node, "ServerConfig", fields);
}

Failure read(const Node& node, LlmConfig& c) {
  const Field fields[] = {field("endpoint", c.endpoint), field("model", c.model),
                          field("max-context", c.max_context), field("temperature", c.temperature),
                          field("top-p", c.top_p), field("top-k", c.top_k),
                          field("repeat-penalty", c.repeat_penalty),
                          field("timeout-secs", c.timeout_secs),
                          field("context-from-server", c.context_from_server),
                          field("keepalive-secs", c.keepalive_secs)};
  return read_fields(node, "LlmConfig", fields);
}

Failure read(const Node& node, RoutingConfig& c) {
  const Field fields[] = {field("local-only-intents", c.local_only_intents),
                          field("remote-only-intents", c.remote_only_intents),
                          field("fast-local-intents", c.fast_local_intents),
                          field("confidence-threshold", c.confidence_threshold),
                          field("uncertain-fallback-to-remote", c.uncertain_fallback_to_remote),
                          field("local-unavailable-fallback-to-remote",
                                c.local_unavailable_fallback_to_remote),
                          field("ignore-tags", c.ignore_tags),
                          field("auxiliary-models", c.auxiliary_models),
                          field("auxiliary-to-local", c.auxiliary_to_local)};
  return read_fields(node, "RoutingConfig", fields);
}

Failure read(const Node& node, TextCompressionConfig& c) {
  const Field fields[] = {field("enabled", c.enabled),
                          field("max-files-in-listing", c.max_files_in_listing),
                          field("max-lines-per-file", c.max_lines_per_file),
                          field("max-diff-hunks", c.max_diff_hunks),
                          field("include-file-sizes", c.include_file_sizes),
                          field("include-timestamps", c.include_timestamps)};
  return read_fields(node, "TextCompressionConfig", fields);
}

Failure read(const Node& node, ImagePipelineConfig& c) {
  const Field fields[] = {field("enabled", c.enabled),
                          field("max-dimension", c.max_dimension),
                          field("jpeg-quality", c.jpeg_quality),
                          field("strip-metadata", c.strip_metadata),
                          field("ocr-engine", c.ocr_engine),
                          field("ocr-fallback-threshold", c.ocr_fallback_threshold),
                          field("vision-caption-max-tokens", c.vision_caption_max_tokens),
                          field("drop-decorative", c.drop_decorative),
                          field("allowed-extensions", c.allowed_extensions),
                          field("ignored-directories", c.ignored_directories)};
  return read_fields(node, "ImagePipelineConfig", fields);
}

Failure read(const Node& node, ToolExecutionConfig& c) {
  // A section that is present starts from the per-key defaults, whose
  // require-confirmation-for is empty.
  c = ToolExecutionConfig{};
  const Field fields[] = {field("enabled", c.enabled),
                          field("allowed-commands", c.allowed_commands),
                          field("command-timeout-sec", c.command_timeout_sec),
                          field("max-output-bytes", c.max_output_bytes),
                          field("require-confirmation-for", c.require_confirmation_for)};
  return read_fields(node, "ToolExecutionConfig", fields);
}

Failure read(const Node& node, CacheConfig& c) {
  const Field fields[] = {field("enabled", c.enabled), field("ttl-minutes", c.ttl_minutes),
                          field("similarity-threshold", c.similarity_threshold),
                          field("image-hash-cache", c.image_hash_cache),
                          field("cache-dir", c.cache_dir),
                          field("image-cache-max-mb", c.image_cache_max_mb)};
  return read_fields(node, "CacheConfig", fields);
}

Failure read(const Node& node, LoggingConfig& c) {
  const Field fields[] = {field("level", c.level), field("format", c.format),
                          field("file", c.file),
                          field("include-request-id", c.include_request_id)};
  return read_fields(node, "LoggingConfig", fields);
}

// A mapping of text keys to text values, in document order.
Failure read(const Node& node, std::vector<std::pair<std::string, std::string>>& out) {
  if (node.kind != Node::Kind::Mapping) return invalid_type(node, "a mapping of texts");
  auto entries = yaml::mapping_entries(node);
  if (!entries) return std::move(entries).error();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : *entries) {
    std::string k;
    std::string v;
    if (auto failure = read(*key, k)) return failure;
    if (auto failure = read(*value, v)) return failure;
    note_value(current_setting() + "." + k, *key);
    pairs.emplace_back(std::move(k), std::move(v));
  }
  out = std::move(pairs);
  return std::nullopt;
}

Failure read(const Node& node, EgressGuardRuleConfig& c) {
  const Field fields[] = {field("id", c.id), field("pattern", c.pattern)};
  return read_fields(node, "EgressGuardRuleConfig", fields);
}

Failure read(const Node& node, std::vector<EgressGuardRuleConfig>& out) {
  if (node.kind != Node::Kind::Sequence) return invalid_type(node, "a list of rules");
  std::vector<EgressGuardRuleConfig> rules;
  for (const auto& item : node.items) {
    EgressGuardRuleConfig rule;
    if (auto failure = read(*item, rule)) return failure;
    rules.push_back(std::move(rule));
  }
  out = std::move(rules);
  return std::nullopt;
}

Failure read(const Node& node, EgressGuardConfig& c) {
  const Field fields[] = {field("enabled", c.enabled),
                          field("action", c.action),
                          field("rule-actions", c.rule_actions),
                          field("disabled-rules", c.disabled_rules),
                          field("extra-rules", c.extra_rules),
                          field("paths", c.paths),
                          field("signed-block-action", c.signed_block_action)};
  return read_fields(node, "EgressGuardConfig", fields);
}

Failure read(const Node& node, MessagesConfig& c) {
  const Field fields[] = {field("mode", c.mode), field("upstream-url", c.upstream_url),
                          field("model-map", c.model_map)};
  return read_fields(node, "MessagesConfig", fields);
}

Failure read(const Node& node, ModelPrice& c) {
  const Field fields[] = {field("match", c.match), field("input", c.input),
                          field("output", c.output), field("cache-read", c.cache_read),
                          field("cache-write", c.cache_write)};
  return read_fields(node, "ModelPrice", fields);
}

Failure read(const Node& node, std::vector<ModelPrice>& out) {
  if (node.kind != Node::Kind::Sequence) return invalid_type(node, "a sequence");
  std::vector<ModelPrice> prices;
  for (const auto& item : node.items) {
    ModelPrice price;
    if (auto failure = read(*item, price)) return failure;
    prices.push_back(std::move(price));
  }
  out = std::move(prices);
  return std::nullopt;
}

Failure read(const Node& node, PricingConfig& c) {
  const Field fields[] = {field("currency", c.currency), field("models", c.models)};
  return read_fields(node, "PricingConfig", fields);
}

Failure read(const Node& node, Config& c) {
  const Field fields[] = {field("server", c.server),
                          field("llm", c.llm),
                          field("routing", c.routing),
                          field("text-compression", c.text_compression),
                          field("image-pipeline", c.image_pipeline),
                          field("tool-execution", c.tool_execution),
                          field("cache", c.cache),
                          field("logging", c.logging),
                          field("egress-guard", c.egress_guard),
                          field("messages", c.messages),
                          field("pricing", c.pricing)};
  return read_fields(node, "Config", fields);
}

Result<std::string, ConfigError> read_text_file(const std::string& path) {
  auto io_failure = [](int err) {
    return ConfigError::file_read(
        std::make_shared<IoError>(std::error_code(err, std::generic_category())));
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return io_failure(errno);
  std::string text;
  char buffer[16384];
  while (true) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return io_failure(err);
  if (!is_valid_utf8(text)) {
    return ConfigError::file_read(
        std::make_shared<IoError>(IoError::other("stream did not contain valid UTF-8")));
  }
  return text;
}

// $XDG_CONFIG_HOME when absolute, else ~/.config; nullopt without a home directory.
std::optional<std::filesystem::path> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
      home = result->pw_dir;
    }
  }
  if (home.empty()) return std::nullopt;
  return std::filesystem::path(home) / ".config";
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool is_egress_action(std::string_view a) { return a == "redact" || a == "local" || a == "block"; }

// Names and values only; whether the rule ids and patterns exist and compile is
// checked where the rules are built.
std::optional<std::string> validate_egress_guard(const EgressGuardConfig& g) {
  if (!is_egress_action(g.action)) {
    return "egress_guard.action must be one of redact, local, block";
  }
  for (const auto& [id, action] : g.rule_actions) {
    if (!is_egress_action(action)) {
      return fmt::format("egress_guard.rule_actions.{} must be one of redact, local, block", id);
    }
  }
  for (const std::string& path : g.paths) {
    if (path != "routed" && path != "stream" && path != "bypass") {
      return "egress_guard.paths must list only routed, stream, bypass";
    }
  }
  if (g.signed_block_action != "block" && g.signed_block_action != "local") {
    return "egress_guard.signed_block_action must be one of block, local";
  }
  return std::nullopt;
}

std::optional<std::string> validate_pricing(const PricingConfig& p) {
  for (const ModelPrice& price : p.models) {
    if (price.match.empty()) return "pricing.models.match must not be empty";
    for (std::optional<double> value : {std::optional<double>(price.input),
                                        std::optional<double>(price.output), price.cache_read,
                                        price.cache_write}) {
      if (value && !(*value >= 0 && std::isfinite(*value))) {
        return fmt::format("pricing.models prices of {} must be non-negative numbers", price.match);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string_view>& carried_only_settings() {
  static const std::vector<std::string_view> names = {
      "server.sanitize-tools",
      "llm.top-k",
      "llm.repeat-penalty",
      "text-compression.include-file-sizes",
      "text-compression.include-timestamps",
      "image-pipeline.ocr-engine",
      "image-pipeline.ocr-fallback-threshold",
      "image-pipeline.vision-caption-max-tokens",
      "tool-execution.allowed-commands",
      "tool-execution.command-timeout-sec",
      "tool-execution.max-output-bytes",
      "tool-execution.require-confirmation-for",
      "cache.enabled",
      "cache.ttl-minutes",
      "cache.similarity-threshold",
  };
  return names;
}

bool is_carried_only(std::string_view name) {
  const auto& names = carried_only_settings();
  return std::find(names.begin(), names.end(), name) != names.end();
}

const ConfigKey* ConfigNotes::find(std::string_view name) const {
  for (const ConfigKey& key : settings) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

std::vector<ConfigKey> ConfigNotes::carried_only() const {
  std::vector<ConfigKey> out;
  for (const ConfigKey& key : settings) {
    if (is_carried_only(key.name)) out.push_back(key);
  }
  return out;
}

Result<Config, YamlError> Config::from_yaml(std::string_view text, ConfigNotes* notes) {
  auto root = yaml::parse(text);
  if (!root) return std::move(root).error();
  if (*root == nullptr) return YamlError("EOF while parsing a value");
  Config config;
  ReadScope scope{notes, {}};
  ReadScope* outer = std::exchange(t_scope, &scope);
  Failure failure = read(**root, config);
  t_scope = outer;
  if (failure) return *failure;
  return config;
}

std::optional<std::string> Config::validate() const {
  if (server.bind.empty()) return "server.bind must not be empty";
  if (llm.endpoint.empty()) return "llm.endpoint must not be empty";
  if (routing.confidence_threshold < 0.0f || routing.confidence_threshold > 1.0f) {
    return "routing.confidence_threshold must be between 0.0 and 1.0";
  }
  if (image_pipeline.max_dimension == 0) return "image_pipeline.max_dimension must be greater than 0";
  if (image_pipeline.jpeg_quality < 1 || image_pipeline.jpeg_quality > 100) {
    return "image_pipeline.jpeg_quality must be between 1 and 100";
  }
  if (messages.mode != "native" && messages.mode != "translate") {
    return "messages.mode must be one of native, translate";
  }
  if (logging.format != "pretty" && logging.format != "json") {
    return "logging.format must be pretty or json";
  }
  if (auto message = validate_pricing(pricing)) return message;
  return validate_egress_guard(egress_guard);
}

Result<Config, ConfigError> Config::load_from_file(std::string_view path, ConfigNotes* notes) {
  if (notes != nullptr) notes->path = std::string(path);
  auto text = read_text_file(std::string(path));
  if (!text) return std::move(text).error();
  auto config = from_yaml(*text, notes);
  if (!config) return ConfigError::parse(std::move(config).error());
  if (auto message = config->validate()) return ConfigError::validation(std::move(*message));
  return std::move(config).value();
}

Result<Config, ConfigError> Config::load(std::string_view path, ConfigNotes* notes, bool given) {
  auto searched = [notes](std::string place) {
    if (notes != nullptr) notes->searched.push_back(std::move(place));
  };
  searched(std::string(path));
  if (path_exists(std::filesystem::path(path))) return load_from_file(path, notes);
  if (given) {
    return ConfigError::not_found(
        fmt::format("Configuration file not found: {} (named by --config)", debug_quote(path)));
  }

  const std::string fallback = "config/default.yaml";
  searched(fallback);
  if (path_exists(fallback)) {
    log::info("kestrane::config", "Using default configuration from: {}", debug_quote(fallback));
    return load_from_file(fallback, notes);
  }

  if (auto dir = user_config_dir()) {
    std::filesystem::path user_file = *dir / "kestrane" / "config.yaml";
    searched(user_file.string());
    if (path_exists(user_file)) {
      log::info("kestrane::config", "Using user configuration from: {}",
                debug_quote(user_file.string()));
      return load_from_file(user_file.string(), notes);
    }
  }

  return ConfigError::not_found(fmt::format(
      "Configuration file not found: {}. Create one from config/default.yaml", debug_quote(path)));
}

}  // namespace kestrane
