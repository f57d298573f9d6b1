// Outbound client failures: diagnostic forms and the flattened cause chain.
#include "error/client_error.hpp"

#include <fmt/format.h>

namespace kestrane {
namespace {

std::string_view kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::Connect: return "Connect";
    case ClientError::Kind::Timeout: return "Timeout";
    case ClientError::Kind::RequestBody: return "RequestBody";
    case ClientError::Kind::Decode: return "Decode";
    case ClientError::Kind::Other: return "Other";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "Other";
}

// Name(message) or Name(message, cause-debug).
std::string debug_with_cause(std::string_view name, std::string_view message,
                             const ErrorSource* cause) {
  if (cause == nullptr) return fmt::format("{}({})", name, debug_quote(message));
  // The cause formats its own cause in turn, so the text nests: ClientError::Connect("a",
  // Name("b")).
  return fmt::format("{}({}, {})", name, debug_quote(message), cause->debug());
}

}  // namespace

std::string ClientError::debug() const {
  // The connect-phase flag is not part of this text: a time-out while connecting still reads
  // ClientError::Timeout(...).
  return debug_with_cause(fmt::format("ClientError::{}", kind_name(kind_)), message_, cause_.get());
}

std::string TextCause::debug() const {
  return debug_with_cause(kind_name_, message_, cause_.get());
}

std::string error_chain(const ErrorSource& error) {
  std::string out = error.display();
  // Walks from the outermost error inwards through borrowed pointers, so error must stay alive
  // during the call. An error without a cause yields just its own display text.
  for (const ErrorSource* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    out += " \u2192 ";
    out += cause->display();
  }
  return out;
}

}  // namespace kestrane
