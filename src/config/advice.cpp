// Plain advice after start-up failures, and the --check-config report.
#include "config/advice.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "error/error_source.hpp"

namespace kestrane {

namespace {

// " (line L, column C)" for a setting written in the file, else a hint that
// it is not there.
std::string where(const ConfigNotes& notes, std::string_view key) {
  // The text comes without brackets of its own: the bind advices put it inside theirs, while the
  // validation advice opens its sentence with it.
  if (const ConfigKey* k = notes.find(key)) {
    return fmt::format("{}, line {}, column {}", debug_quote(notes.path), k->line, k->column);
  }
  if (notes.path.empty()) return "the configuration file";
  return fmt::format("{} (not set there yet)", debug_quote(notes.path));
}

// "image_pipeline.jpeg_quality must be ..." names its field in snake case
// first; the file writes it in kebab case.
std::string kebab_key(std::string_view message) {
  // Without a space, find returns npos and the whole message is taken as the key.
  // "image_pipeline.jpeg_quality must be ..." becomes "image-pipeline.jpeg-quality"; the dots
  // stay.
  std::string key(message.substr(0, message.find(' ')));
  std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  // Zero takes the plural: "0 unknown keys", "1 unknown key".
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

// Picks the wording by the kind of error; the positions come from the YAML error for parse
// failures and from the notes for validation failures.
std::string config_failure_advice(const ConfigError& error, const ConfigNotes& notes) {
  switch (error.kind()) {
    case ConfigError::Kind::NotFound: {
      // A single searched place is taken to mean that --config named it, so a default search has
      // to record more than one place for the other message to appear.
      if (notes.searched.size() == 1) {
        return fmt::format("The file {} named by --config does not exist; check the path, or leave --config out "
                           "to use the first of config/default.yaml and the user configuration file that exists.",
                           debug_quote(notes.searched.front()));
      }
      std::string places;
      for (const std::string& place : notes.searched) {
        if (!places.empty()) places += ", ";
        places += debug_quote(place);
      }
      return fmt::format(
          "No configuration file was found; looked for {}. Name one with --config FILE, or copy "
          "config/default.yaml to one of these places.",
          places);
    }
    case ConfigError::Kind::FileRead:
      return fmt::format("Cannot read the configuration file {}: {}. It must be a readable file "
                         "of UTF-8 text.",
                         debug_quote(notes.path),
                         error.cause() != nullptr ? error.cause()->display() : error.text());
    case ConfigError::Kind::Parse: {
      // The cast also gives null for a null cause, so a missing cause and one of another type both
      // end in the general advice below.
      const auto* yaml = dynamic_cast<const YamlError*>(error.cause());
      if (yaml == nullptr) return fmt::format("Fix the configuration file {}.", debug_quote(notes.path));
      std::string position =
          yaml->line() == 0 ? std::string()
                            : fmt::format(", line {}, column {}", yaml->line(), yaml->column());
      // An empty key means that the failure belongs to no setting, so the advice speaks of the
      // syntax instead of a value.
      if (yaml->key().empty()) {
        return fmt::format("{}{}: this is not valid YAML ({}); fix the file there.",
                           debug_quote(notes.path), position, yaml->message());
      }
      // The reader's message names the setting, what it found and what is allowed.
      if (yaml->message().rfind(yaml->key() + ": ", 0) == 0) {
        return fmt::format("{}{}: {}; change that value.", debug_quote(notes.path), position, yaml->message());
      }
      // Reached when the message does not start with the key, so the key is added here. Either way
      // the reader sees which setting is meant.
      return fmt::format("{}{}: the value of `{}` does not fit: {}; change that value.",
                         debug_quote(notes.path), position, yaml->key(), yaml->message());
    }
    case ConfigError::Kind::Validation: {
      std::string key = kebab_key(error.text());
      // With no space in the text, find gives npos, and the minimum turns that into the text's
      // length: substr then returns an empty rule instead of throwing. Otherwise the rule keeps
      // its leading space, which is why the format below has none after the key.
      std::string rule = error.text().substr(std::min(error.text().size(), error.text().find(' ')));
      return fmt::format("{}: `{}`{}; change that value.", where(notes, key), key, rule);
    }
  }
  // Reached only for a kind that has no case above.
  return {};
}

std::string bind_address_advice(std::string_view bind, const ConfigNotes& notes) {
  // When the key is not in the file, `where` says so, which tells the user that the setting has to
  // be added rather than changed.
  return fmt::format(
      "server.bind is {}, which is not an IP address with a port; write one such as "
      "127.0.0.1:8080 or [::1]:8080 ({}).",
      debug_quote(bind), where(notes, "server.bind"));
}

std::string bind_failure_advice(std::string_view bind, std::string_view reason,
                                const ConfigNotes& notes) {
  return fmt::format(
      "Cannot listen on {}: {}. Stop the program that uses this address, or choose another "
      "one with server.bind ({}).",
      bind, reason, where(notes, "server.bind"));
}

std::string did_you_mean(const ConfigKey& unknown) {
  // An empty result lets check_report append it without a test; the leading space of the other
  // result separates it from the text before.
  if (unknown.nearest.empty()) return {};
  return fmt::format(" (did you mean `{}`?)", unknown.nearest);
}

std::string check_report(const ConfigNotes& notes, const std::vector<ConfigFinding>& findings) {
  std::string out = fmt::format("Configuration file: {}\n", debug_quote(notes.path));
  for (const ConfigKey& key : notes.unknown_keys) {
    out += fmt::format("Unknown key `{}` at line {}, column {}: not a setting; ignored with its value{}\n",
                       key.name, key.line, key.column, did_you_mean(key));
  }
  for (const ConfigFinding& f : findings) {
    out += fmt::format("Ignored value at line {}, column {}: {}\n", f.line, f.column, f.message);
  }
  // Kept in a variable because both the lines and the count in the summary need it.
  std::vector<ConfigKey> carried = notes.carried_only();
  for (const ConfigKey& key : carried) {
    out += fmt::format(
        "Carried-only setting `{}` at line {}, column {}: read and checked, but it changes nothing\n",
        key.name, key.line, key.column);
  }
  const std::string counts =
      fmt::format("{}, {}, {}", plural(notes.unknown_keys.size(), "unknown key", "unknown keys"),
                  plural(findings.size(), "ignored value", "ignored values"),
                  plural(carried.size(), "carried-only setting", "carried-only settings"));
  // Asks the same function that decides the check, so the closing line cannot disagree with it.
  // Two carried-only settings alone are listed above, yet the report still ends with "The
  // configuration loads (0 unknown keys, 0 ignored values, 2 carried-only settings)."
  if (check_fails(notes, findings)) {
    out += fmt::format("The configuration loads, but what is listed above would be ignored or fall back ({}).\n",
                       counts);
  } else {
    out += fmt::format("The configuration loads ({}).\n", counts);
  }
  return out;
}

bool check_fails(const ConfigNotes& notes, const std::vector<ConfigFinding>& findings) {
  // One entry in either list is enough. A condition added here also changes the last line of
  // check_report.
  return !notes.unknown_keys.empty() || !findings.empty();
}

}  // namespace kestrane
