// The one error type of the proxy, its kinds, texts and HTTP reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error/error_source.hpp"

namespace kestrane {

class ConfigError;
class ClientError;
class JsonError;
class IoError;

class Error {
 public:
  enum class Kind : std::uint8_t {
    Config, Http, Json, Llm, Intent, Image, Io, Timeout, InvalidRequest, Upstream, Routing,
    ToolExecution, LocalUnavailable, NotFound, Forbidden,
  };

  // Converting constructors for the four kinds that wrap another error.
  Error(const ConfigError& e);  // NOLINT(google-explicit-constructor)
  Error(const ClientError& e);  // NOLINT(google-explicit-constructor)
  Error(const JsonError& e);    // NOLINT(google-explicit-constructor)
  Error(const IoError& e);      // NOLINT(google-explicit-constructor)

  // The text kinds.
  static Error llm(std::string m) { return Error(Kind::Llm, std::move(m)); }
  static Error intent(std::string m) { return Error(Kind::Intent, std::move(m)); }
  static Error image(std::string m) { return Error(Kind::Image, std::move(m)); }
  static Error timeout(std::string m) { return Error(Kind::Timeout, std::move(m)); }
  static Error invalid_request(std::string m) { return Error(Kind::InvalidRequest, std::move(m)); }
  static Error upstream(std::string m) { return Error(Kind::Upstream, std::move(m)); }
  static Error routing(std::string m) { return Error(Kind::Routing, std::move(m)); }
  static Error tool_execution(std::string m) { return Error(Kind::ToolExecution, std::move(m)); }
  // 503: a request that must be answered on this machine cannot be.
  static Error local_unavailable(std::string m) { return Error(Kind::LocalUnavailable, std::move(m)); }
  // A path the proxy does not serve (404).
  static Error not_found(std::string m) { return Error(Kind::NotFound, std::move(m)); }
  // A request the proxy refuses to answer, such as one addressed to a foreign host (403).
  static Error forbidden(std::string m) { return Error(Kind::Forbidden, std::move(m)); }

  Kind kind() const { return kind_; }
  // "Configuration error: ...", "Upstream error: ...", and so on.
  std::string display() const;
  // Kind name and carried value's debug form: Config(Validation("...")), Upstream("...").
  std::string debug() const;
  // The wrapped error for Config, Http, Json and Io; nullptr for the text kinds.
  const ErrorSource* cause() const { return source_.get(); }
  // The carried message of a text kind (empty for wrapping kinds).
  const std::string& message() const { return message_; }

  // The HTTP reply this error becomes.
  int http_status() const;
  std::string_view code() const;
  // error_reply_body of its status, code and display text.
  std::string reply_body() const;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::shared_ptr<const ErrorSource> source_;
};

// The type member of an error reply for its HTTP status: "invalid_request_error"
// for 4xx (with the usual names for 401, 403, 404 and 429), "server_error" for 5xx.
std::string_view error_type_for_status(int status);

// {"error":{"code":..,"message":..,"param":null,"type":..}}: compact, members
// in ascending order, non-ASCII as UTF-8 (ill-formed UTF-8 becomes U+FFFD).
std::string error_reply_body(int status, std::string_view code, std::string_view message);

}  // namespace kestrane
