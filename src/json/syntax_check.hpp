// Finds the first syntax problem of a JSON text, for precise error messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_error.hpp"

namespace kestrane::json_detail {

struct SyntaxProblem {
  std::string message;   // "expected value", "EOF while parsing an object", ...
  std::size_t consumed;  // bytes up to and including the offending one
  bool eof;              // the text ended too early
};

// Nesting deeper than this is refused.
inline constexpr std::size_t kMaxDepth = 128;

// The first problem that keeps `text` from being exactly one JSON value, or
// nullopt when it is one.
std::optional<SyntaxProblem> find_syntax_problem(std::string_view text);

// An error positioned after the first `consumed` bytes of `text` (1-based line,
// column = bytes of that line consumed).
JsonError make_json_error(JsonError::Category category, std::string message, std::string_view text,
                          std::size_t consumed, std::string path = ".");

}  // namespace kestrane::json_detail
