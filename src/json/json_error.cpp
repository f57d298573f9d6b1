// Display and debug forms of JSON reader errors.
#include "json/json_error.hpp"

#include <string>

namespace kestrane {

std::string JsonError::display() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::string JsonError::debug() const {
  std::string out = "Error(";
  // The message in double quotes with string-literal escapes.
  out.push_back('"');
  for (const char c : message_) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  out.append(", line: " + std::to_string(line_) + ", column: " + std::to_string(column_) + ")");
  return out;
}

}  // namespace kestrane
