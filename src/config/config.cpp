// The configuration record: its defaults, the settings that are carried only,
// and loading (where the file is looked for, reading it, parsing it). Each
// section's keys are read in sections.cpp, the values' checks are in validate.cpp.
#include "config/config.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "config/setting_reader.hpp"
#include "config/yaml_document.hpp"
#include "error/io_error.hpp"
#include "log/log.hpp"
#include "types/unicode.hpp"

namespace kestrane {

// Supplies the built-in defaults and turns a YAML file into a checked Config. Control runs from
// Config::load, which picks the first candidate path that exists, to load_from_file, which reads
// the text, passes it to from_yaml and then runs validate on the result. Steps hand back a Result,
// so the first failure ends the load; from_yaml fails with a YamlError, which load_from_file wraps
// in a ConfigError. An optional ConfigNotes pointer travels down the same calls and gathers places
// and keys, and the carried-only lookups work on those notes afterwards.
std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }
std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }
std::vector<std::string> default_ignore_tags() {
  return {"system-reminder",  "environment_details", "environment_context",
          "user_instructions", "file_content",       "folder_content",
          "[SYSTEM]"};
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

// Adds to the per-key defaults the one entry that tells an absent section from a present one.
// Config's member initializer uses this record; the section's reader replaces it with a plain
// ToolExecutionConfig{} before reading keys.
ToolExecutionConfig ToolExecutionConfig::section_default() {
  ToolExecutionConfig config;
  config.require_confirmation_for = {"rm"};
  return config;
}

// Written out by hand because of the threshold, so a member added to RoutingConfig must be added
// here too, or records that differ in it alone compare equal. Config's defaulted comparison goes
// through this one. Comparing bits also makes 0.0f and -0.0f unequal.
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

// ---- loading ---------------------------------------------------------------

namespace {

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
    // A count below the buffer size means end of file or an error. A file of 20000 bytes arrives
    // as 16384 and then 3616; one of exactly 16384 bytes needs a second read that returns 0.
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  // The short read alone does not tell an error from the end of the file, ferror does. errno is
  // saved before fclose, which may overwrite it.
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
  // A relative value counts as unset, and the search goes on with the home directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::string home;
  // An empty HOME is treated like a missing one; the password database is asked next.
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
    // pw_dir points into the local buffer, hence the copy into home before this block ends.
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
  // The error_code overload does not throw. A place that cannot be examined counts as absent, so
  // load moves on to the next one.
  return std::filesystem::exists(path, ec);
}

}  // namespace

// Names must be spelled exactly as the dotted paths in ConfigNotes::settings, since they are
// compared as text. The static list is built on the first call and outlives the callers'
// references.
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

// The result points into settings, so it is good until that vector is changed or destroyed.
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
  // Parsing can succeed without yielding a root node. That is an error here, not a Config of pure
  // defaults, and it carries no position.
  if (*root == nullptr) return YamlError("EOF while parsing a value");
  // Starts with the defaults in every member; the reader then overwrites what the document gives.
  Config config;
  if (auto failure = config_detail::read_document(**root, config, notes)) return *failure;
  return config;
}

Result<Config, ConfigError> Config::load_from_file(std::string_view path, ConfigNotes* notes) {
  // Noted before the read, so the path is known even when reading or parsing fails.
  if (notes != nullptr) notes->path = std::string(path);
  auto text = read_text_file(std::string(path));
  if (!text) return std::move(text).error();
  auto config = from_yaml(*text, notes);
  if (!config) return ConfigError::parse(std::move(config).error());
  // Validation needs the complete record, so it comes after parsing, and its message is the first
  // rule that failed.
  if (auto message = config->validate()) return ConfigError::validation(std::move(*message));
  return std::move(config).value();
}

Result<Config, ConfigError> Config::load(std::string_view path, ConfigNotes* notes, bool given) {
  auto searched = [notes](std::string place) {
    if (notes != nullptr) notes->searched.push_back(std::move(place));
  };
  // Recorded before the check, so a place where nothing was found is listed as well.
  searched(std::string(path));
  // Existence alone decides. A file that exists but fails to read, parse or validate ends the load
  // with that error; the fallbacks are not tried.
  if (path_exists(std::filesystem::path(path))) return load_from_file(path, notes);
  if (given) {
    return ConfigError::not_found(
        fmt::format("Configuration file not found: {} (named by --config)", debug_quote(path)));
  }

  // Relative, so it is looked up from the process's working directory.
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

  // Names the requested path alone; the fallbacks that were tried are in notes->searched.
  return ConfigError::not_found(fmt::format(
      "Configuration file not found: {}. Create one from config/default.yaml", debug_quote(path)));
}

}  // namespace kestrane
