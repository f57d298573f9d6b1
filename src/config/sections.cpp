// The keys of each section of the configuration file and the member each one
// is read into. A new setting is a line here, its member and default in
// config.hpp, and its entry in config/default.yaml; its value type's reader is
// in setting_reader.cpp, a check of its value in validate.cpp.
#include "config/setting_reader.hpp"

#include <vector>

namespace kestrane::config_detail {

// Binds the keys of each YAML mapping to the members of its record. Each record has a read
// overload that builds a table of key and member pairs and passes it, with the record's type name,
// to read_fields; the overload for Config is the root and binds whole sections, whose keys are in
// the tables further down. Two more overloads take lists of rules and prices and call the record
// overload for every item. Values land directly in the caller's record, and an empty Failure means
// success, so an error travels up through the return values.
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

// A member missing from this table cannot be set from the file, even though ServerConfig declares
// it. The key carries the unit, seconds or bytes, and the value goes into the member unconverted
// by this code.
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

// top-k and repeat-penalty are also listed by their dotted names in carried_only_settings.
// Renaming one here without changing that list would stop is_carried_only from recognising it.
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

// The intent lists are taken as plain text here. Names that match no intent are reported later by
// Config::findings, which spells the three dotted names out again, so a renamed key must be
// changed there too or its findings lose their positions.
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

// The last two keys are carried only; the limits and the switch are not. The key "enabled" occurs
// in several sections, and the dotted path keeps them apart: cache.enabled is on the carried-only
// list, text-compression.enabled is not.
Failure read(const Node& node, TextCompressionConfig& c) {
  const Field fields[] = {field("enabled", c.enabled),
                          field("max-files-in-listing", c.max_files_in_listing),
                          field("max-lines-per-file", c.max_lines_per_file),
                          field("max-diff-hunks", c.max_diff_hunks),
                          field("include-file-sizes", c.include_file_sizes),
                          field("include-timestamps", c.include_timestamps)};
  return read_fields(node, "TextCompressionConfig", fields);
}

// The member's type bounds what can be stored: jpeg_quality is a std::uint8_t and holds at most
// 255, max_dimension has 32 bits. Changing a member's type therefore changes which values can be
// held.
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
  // The reset above has to come before read_fields, or it would wipe the values just read. With a
  // section that gives nothing but "enabled: false", require_confirmation_for ends up empty and
  // not {"rm"}, while allowed_commands has its default list.
  const Field fields[] = {field("enabled", c.enabled),
                          field("allowed-commands", c.allowed_commands),
                          field("command-timeout-sec", c.command_timeout_sec),
                          field("max-output-bytes", c.max_output_bytes),
                          field("require-confirmation-for", c.require_confirmation_for)};
  return read_fields(node, "ToolExecutionConfig", fields);
}

// enabled, ttl-minutes and similarity-threshold are carried only, so "cache.enabled: false" does
// not turn the image cache off; image-hash-cache, cache-dir and image-cache-max-mb are outside
// that list.
Failure read(const Node& node, CacheConfig& c) {
  const Field fields[] = {field("enabled", c.enabled), field("ttl-minutes", c.ttl_minutes),
                          field("similarity-threshold", c.similarity_threshold),
                          field("image-hash-cache", c.image_hash_cache),
                          field("cache-dir", c.cache_dir),
                          field("image-cache-max-mb", c.image_cache_max_mb)};
  return read_fields(node, "CacheConfig", fields);
}

// file is an optional string: without the key it stays nullopt, which remains distinct from a path
// that is given but empty.
Failure read(const Node& node, LoggingConfig& c) {
  const Field fields[] = {field("level", c.level), field("format", c.format),
                          field("file", c.file),
                          field("include-request-id", c.include_request_id)};
  return read_fields(node, "LoggingConfig", fields);
}

// Reads one item of extra-rules. The id matters beyond this record, as Config::findings accepts it
// as a key of rule-actions.
Failure read(const Node& node, EgressGuardRuleConfig& c) {
  const Field fields[] = {field("id", c.id), field("pattern", c.pattern)};
  return read_fields(node, "EgressGuardRuleConfig", fields);
}

Failure read(const Node& node, std::vector<EgressGuardRuleConfig>& out) {
  // A single rule written as a mapping, without the list around it, is refused here too.
  if (node.kind != Node::Kind::Sequence) return invalid_type(node, "a list of rules");
  // Collected in a local list and moved out at the end, so a bad item leaves the caller's list as
  // it was. The result replaces that list and is not appended to it; an empty sequence clears it.
  std::vector<EgressGuardRuleConfig> rules;
  for (const auto& item : node.items) {
    // A fresh record for each item, so nothing carries over from the rule before.
    EgressGuardRuleConfig rule;
    if (auto failure = read(*item, rule)) return failure;
    rules.push_back(std::move(rule));
  }
  out = std::move(rules);
  return std::nullopt;
}

// The keys inside rule-actions are rule ids chosen by the user, so no table here can list them.
// They are compared with the known rules afterwards, in Config::findings.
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

// model_map is a vector of pairs and not a map because the first matching pattern wins, so the
// order of the entries has to survive.
Failure read(const Node& node, MessagesConfig& c) {
  const Field fields[] = {field("mode", c.mode), field("upstream-url", c.upstream_url),
                          field("model-map", c.model_map)};
  return read_fields(node, "MessagesConfig", fields);
}

// cache_read and cache_write are optional, so leaving them out differs from writing 0: absent
// means the price is not known, 0 means those tokens cost nothing. input and output start at 0.
Failure read(const Node& node, ModelPrice& c) {
  const Field fields[] = {field("match", c.match), field("input", c.input),
                          field("output", c.output), field("cache-read", c.cache_read),
                          field("cache-write", c.cache_write)};
  return read_fields(node, "ModelPrice", fields);
}

// Items keep their order in the file, which decides the price: an entry matching "*" at the top
// would hide all those below it. As with the rules list, the caller's list changes only once every
// item has been read.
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

// models goes to the list overload above, while currency is a bare label that converts nothing.
Failure read(const Node& node, PricingConfig& c) {
  const Field fields[] = {field("currency", c.currency), field("models", c.models)};
  return read_fields(node, "PricingConfig", fields);
}

}  // namespace kestrane::config_detail
