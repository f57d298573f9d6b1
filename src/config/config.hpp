// The configuration record: every setting, its default, validation and loading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_error.hpp"
#include "error/result.hpp"
#include "guard/guard_config.hpp"

namespace kestrane {

std::string default_bind();
std::string default_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_ignore_tags();
std::vector<std::string> default_auxiliary_models();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();
std::string default_ocr_engine();

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  // Client connections: an idle keep-alive connection is closed after this
  // long; a request's header must arrive within header_timeout_secs of its
  // first byte (of the connection, for the first request); an HTTP/2
  // connection without open streams is closed after http2_idle_timeout_secs.
  // 0 switches a limit off.
  std::uint64_t keep_alive_timeout_secs = 75;
  std::uint64_t header_timeout_secs = 60;
  std::uint64_t http2_idle_timeout_secs = 180;
  std::string ca_file;  // PEM bundle trusted for the upstream besides the system store
  // Members of a chat request that the records do not know are sent on as received.
  bool forward_unknown_fields = true;
  // A stop signal lets requests and streams in flight finish for this long.
  std::uint64_t shutdown_grace_secs = 30;
  // Host names accepted besides loopback addresses and localhost when the
  // listener is bound to a loopback address.
  std::vector<std::string> allowed_hosts;
  // Origins the CORS layer answers; "*" answers every one; none by default,
  // so no web page can read an answer.
  std::vector<std::string> cors_allowed_origins;
  // Requests kept in memory for /requests and the dashboard (0: none).
  std::uint64_t recent_requests = 500;
  // Largest request body accepted; a larger one is refused with 413.
  std::uint64_t max_body_bytes = 32 * 1024 * 1024;
  // Runtime and request bodies: event loops (0: one per CPU the process may
  // use); a body must arrive whole this long after its header (0: no limit);
  // bodies being received together hold at most this many bytes.
  std::uint64_t threads = 0;
  std::uint64_t body_timeout_secs = 60;
  std::uint64_t max_inflight_body_bytes = 256ull * 1024 * 1024;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  // Ask the local server for the context it serves (GET /props, /v1/models)
  // whenever it starts answering; max_context holds while it reports none.
  bool context_from_server = true;
  // While a local stream has sent nothing for this long, the front's own
  // keep-alive goes to the client (0: never).
  std::uint64_t keepalive_secs = 10;
  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  // A request meant for the local model goes remote when the local model
  // cannot be reached, unless its intent is listed in local_only_intents.
  bool local_unavailable_fallback_to_remote = true;
  // What the classifiers read of a user turn, and the agents' small side requests.
  // Elements <tag>…</tag> that agents add to a user turn: removed with their
  // content before the turn is classified.
  std::vector<std::string> ignore_tags = default_ignore_tags();
  // Glob patterns (* and ?, ASCII case-insensitive) of the models a request
  // without tools names when it is an agent's side request.
  std::vector<std::string> auxiliary_models = default_auxiliary_models();
  // Such a request goes to the local model when it is up and the request fits.
  bool auxiliary_to_local = true;
  // NaN never equals itself; compare bit patterns so a NaN threshold equals itself.
  friend bool operator==(const RoutingConfig&, const RoutingConfig&);
};

struct TextCompressionConfig {
  // Off: nothing is shortened. On: tool outputs are cut by the three limits below.
  bool enabled = false;
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  friend bool operator==(const TextCompressionConfig&, const TextCompressionConfig&) = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();
  friend bool operator==(const ImagePipelineConfig&, const ImagePipelineConfig&) = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  // Empty when the section is present without the key; {"rm"} when the whole
  // section is absent (see section_default()).
  std::vector<std::string> require_confirmation_for;
  // The record used when the document has no tool-execution section.
  static ToolExecutionConfig section_default();
  friend bool operator==(const ToolExecutionConfig&, const ToolExecutionConfig&) = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();
  // Bound of the processed-image cache, in memory and on disk, in MiB.
  std::uint64_t image_cache_max_mb = 256;
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// The Messages API front: where its requests go.
struct MessagesConfig {
  // "native": relayed to an Anthropic-style upstream; "translate": converted
  // to chat completions for server.upstream-url.
  std::string mode = "native";
  std::string upstream_url = "https://api.anthropic.com";
  // Translate mode: glob pattern and the upstream model name, first match wins.
  std::vector<std::pair<std::string, std::string>> model_map;
  friend bool operator==(const MessagesConfig&, const MessagesConfig&) = default;
};

// Prices of the remote models, per million tokens, for the cost of each
// request. A model no entry matches has no cost: no price is ever guessed.
struct ModelPrice {
  std::string match;  // glob on the model name (`*` any run, `?` one byte)
  double input = 0;
  double output = 0;
  // Without a price, a request that reports tokens of that kind has no cost.
  std::optional<double> cache_read;
  std::optional<double> cache_write;
  friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

struct PricingConfig {
  std::string currency;             // a label only
  std::vector<ModelPrice> models;   // the first match wins
  friend bool operator==(const PricingConfig&, const PricingConfig&) = default;
};

// A key of the configuration file by its dotted kebab-case path, with the
// 1-based position where it is written.
struct ConfigKey {
  std::string name;
  std::size_t line = 0;
  std::size_t column = 0;
  // For an unknown key: the dotted name of the known key of the same mapping
  // that it is close to, if one is.
  std::string nearest;
  friend bool operator==(const ConfigKey&, const ConfigKey&) = default;
};

// What loading saw besides the record: where it looked, which file it read,
// and where each key of that file is written.
struct ConfigNotes {
  // Every place looked at, in order; the last one is the file read, if any.
  std::vector<std::string> searched;
  // The file that was read; empty when none was found.
  std::string path;
  // Every setting the file gives, in document order.
  std::vector<ConfigKey> settings;
  // Keys the record does not declare: skipped with their whole value.
  std::vector<ConfigKey> unknown_keys;
  // Where each list item ("routing.fast-local-intents[0]") and each key of a
  // text mapping ("egress-guard.rule-actions.aws-key") is written.
  std::vector<ConfigKey> values;

  // The position of a setting given in the file, if it is there.
  const ConfigKey* find(std::string_view name) const;
  // The settings given in the file that are carried only.
  std::vector<ConfigKey> carried_only() const;
};

// A value the file gives that the running proxy would ignore or fall back
// from: an intent name no intent has, a rule id no rule has, a URL without a
// scheme or a host. The position is the value's (0 when unknown).
struct ConfigFinding {
  std::string setting;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;  // names the setting and the value
  friend bool operator==(const ConfigFinding&, const ConfigFinding&) = default;
};

// Settings that are read, defaulted and checked but change nothing, by their
// dotted kebab-case path.
bool is_carried_only(std::string_view name);
const std::vector<std::string_view>& carried_only_settings();

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache;
  LoggingConfig logging;
  EgressGuardConfig egress_guard;
  MessagesConfig messages;
  PricingConfig pricing;

  // Given path, then "config/default.yaml", then the XDG user file. `notes`,
  // when given, is filled whether loading succeeds or not. With `given` (the
  // path was named on the command line) only that path is tried, and a path
  // that does not exist is a NotFound error naming it.
  static Result<Config, ConfigError> load(std::string_view path, ConfigNotes* notes = nullptr,
                                          bool given = false);
  // Reads, parses and validates one file.
  static Result<Config, ConfigError> load_from_file(std::string_view path,
                                                    ConfigNotes* notes = nullptr);
  // Parses a YAML document (no validation); the error is the reader's.
  static Result<Config, YamlError> from_yaml(std::string_view text, ConfigNotes* notes = nullptr);
  // The message of the first failing validation rule, if any.
  std::optional<std::string> validate() const;
  // Every value that would be ignored or fall back, in document order where
  // the file gives positions.
  std::vector<ConfigFinding> findings(const ConfigNotes& notes) const;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace kestrane
