// Base of every error that another error can wrap: display, debug form and cause.
#pragma once

#include <string>

namespace kestrane {

// An error object that can stand in a cause chain. Implementations are
// immutable once built, so they may be shared between threads.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  // The human-readable text, as shown in log lines and error replies.
  virtual std::string display() const = 0;
  // The diagnostic form: the kind name, then the carried value in parentheses.
  virtual std::string debug() const = 0;
  // The error this one wraps, or nullptr at the end of the chain.
  virtual const ErrorSource* cause() const { return nullptr; }
};

// A text in double quotes with string-literal escapes (\" \\ \n \r \t \u{..}); every
// control character, C0, DEL and C1 (U+0080..U+009F), is escaped.
std::string debug_quote(std::string_view text);

}  // namespace kestrane
