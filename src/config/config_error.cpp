// Configuration failures and the YAML reader's error: display and diagnostic forms.
#include "config/config_error.hpp"

#include <fmt/format.h>

namespace kestrane {

std::string YamlError::display() const {
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string YamlError::debug() const { return fmt::format("Error({})", debug_quote(display())); }

ConfigError ConfigError::file_read(std::shared_ptr<const ErrorSource> io_error) {
  return ConfigError(Kind::FileRead, {}, std::move(io_error));
}

ConfigError ConfigError::parse(YamlError error) {
  // The whole error moves into shared ownership, so its position and key stay reachable through
  // cause() for as long as a copy of this ConfigError holds it.
  return ConfigError(Kind::Parse, {}, std::make_shared<YamlError>(std::move(error)));
}

ConfigError ConfigError::not_found(std::string text) {
  return ConfigError(Kind::NotFound, std::move(text), nullptr);
}

ConfigError ConfigError::validation(std::string text) {
  return ConfigError(Kind::Validation, std::move(text), nullptr);
}

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead:
      // file_read() leaves text_ empty, so a null source yields just the prefix.
      return "Failed to read configuration file: " + (source_ ? source_->display() : text_);
    case Kind::Parse:
      return "Failed to parse configuration: " + (source_ ? source_->display() : text_);
    case Kind::NotFound:
      return "Configuration file not found: " + text_;
    case Kind::Validation:
      return "Invalid configuration: " + text_;
  }
  // Reached only when kind_ holds none of the four enumerators; each case above returns.
  return text_;
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead:
      return fmt::format("FileRead({})", source_ ? source_->debug() : debug_quote(text_));
    case Kind::Parse:
      // The source's own debug form nests here, giving Parse(Error(...)) with the position inside
      // the quoted text.
      return fmt::format("Parse({})", source_ ? source_->debug() : debug_quote(text_));
    case Kind::NotFound:
      return fmt::format("NotFound({})", debug_quote(text_));
    case Kind::Validation:
      return fmt::format("Validation({})", debug_quote(text_));
  }
  return debug_quote(text_);
}

}  // namespace kestrane
