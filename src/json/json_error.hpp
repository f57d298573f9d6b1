// Errors of the JSON reader and writer.
#pragma once

#include <cstddef>
#include <string>

#include "error/error_source.hpp"

namespace kestrane {

class JsonError : public ErrorSource {
 public:
  // Syntax: the bytes are not JSON (a 400 at the chat entry).
  // Data: valid JSON that does not fit the record (a 422 at the chat entry).
  // Eof: the input ended early (reported like a syntax error).
  enum class Category { Syntax, Data, Eof };

  JsonError(Category category, std::string message, std::size_t line = 0, std::size_t column = 0,
            std::string path = ".")
      : category_(category), message_(std::move(message)), line_(line), column_(column),
        path_(std::move(path)) {}

  Category category() const { return category_; }
  bool is_syntax() const { return category_ != Category::Data; }
  // The bare message, e.g. "missing field `model`".
  const std::string& message() const { return message_; }
  // 1-based; 0 when the position is unknown.
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // Path of the failing element: "messages[0].role", "." for the top level.
  const std::string& path() const { return path_; }

  // The message followed by " at line L column C" when the position is known.
  std::string display() const override;
  std::string debug() const override;

 private:
  Category category_;
  std::string message_;
  std::size_t line_;
  std::size_t column_;
  std::string path_;
};

}  // namespace kestrane
