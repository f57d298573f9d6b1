// Operating-system I/O errors as cause-chain members.
#pragma once

#include <string>
#include <system_error>

#include "error/error_source.hpp"

namespace kestrane {

class IoError : public ErrorSource {
 public:
  // An error reported by the operating system; the message is built from the code.
  explicit IoError(std::error_code code);
  // An error of kind "other" with its own message (no OS code behind it).
  static IoError other(std::string message);

  std::string display() const override;
  std::string debug() const override;

  std::error_code code() const { return code_; }

 private:
  IoError() = default;
  std::error_code code_;
  std::string message_;
};

}  // namespace kestrane
