// Failures of finding, reading, parsing and validating the configuration.
#pragma once

#include <memory>
#include <string>

#include "error/error_source.hpp"

namespace kestrane {

// The YAML reader's error: what it expected and where (1-based line and column).
class YamlError : public ErrorSource {
 public:
  YamlError(std::string message, std::size_t line = 0, std::size_t column = 0)
      : message_(std::move(message)), line_(line), column_(column) {}
  // The message followed by " at line L column C" when the position is known.
  std::string display() const override;
  std::string debug() const override;
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // The setting being read when the error arose, as written in the file
  // ("image-pipeline.jpeg-quality"); empty when none was.
  const std::string& key() const { return key_; }
  void set_key(std::string key) { key_ = std::move(key); }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
  std::string key_;
};

class ConfigError : public ErrorSource {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(std::shared_ptr<const ErrorSource> io_error);
  static ConfigError parse(YamlError error);
  static ConfigError not_found(std::string text);
  static ConfigError validation(std::string text);

  Kind kind() const { return kind_; }
  // "Failed to read configuration file: {}", "Failed to parse configuration: {}",
  // "Configuration file not found: {}", "Invalid configuration: {}".
  std::string display() const override;
  // FileRead(..), Parse(..), NotFound("..."), Validation("...").
  std::string debug() const override;
  // The OS error of FileRead, the reader's error of Parse; nullptr otherwise.
  const ErrorSource* cause() const override { return source_.get(); }
  // The carried text of NotFound and Validation.
  const std::string& text() const { return text_; }

 private:
  ConfigError(Kind kind, std::string text, std::shared_ptr<const ErrorSource> source)
      : kind_(kind), text_(std::move(text)), source_(std::move(source)) {}
  Kind kind_;
  std::string text_;
  std::shared_ptr<const ErrorSource> source_;
};

}  // namespace kestrane
