// Operating-system I/O errors: display and diagnostic forms.
#include "error/io_error.hpp"

#include <fmt/format.h>

namespace kestrane {

IoError::IoError(std::error_code code) : code_(code), message_(code.message()) {}

IoError IoError::other(std::string message) {
  // The default-constructed code has value 0, which display() and debug() take to mean that no OS
  // code exists.
  IoError e;
  e.message_ = std::move(message);
  return e;
}

std::string IoError::display() const {
  if (!code_) return message_;
  // Code 2 on Linux reads "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", message_, code_.value());
}

std::string IoError::debug() const {
  if (!code_) return fmt::format("Custom {{ message: {} }}", debug_quote(message_));
  return fmt::format("Os {{ code: {}, message: {} }}", code_.value(), debug_quote(message_));
}

}  // namespace kestrane
