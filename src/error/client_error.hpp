// Failures of the outbound HTTP client, classified for log lines and error replies.
#pragma once

#include <memory>
#include <string>

#include "error/error_source.hpp"

namespace kestrane {

// A failed outbound request or response body. The flags say at which stage it
// failed; the cause chain carries the lower-level errors (connection, OS).
class ClientError : public ErrorSource {
 public:
  enum class Kind { Connect, Timeout, RequestBody, Decode, Other };

  ClientError(Kind kind, std::string message, std::shared_ptr<const ErrorSource> cause = nullptr)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  // True for connection failures, and for time-outs that struck while connecting.
  bool is_connect() const { return kind_ == Kind::Connect || connect_phase_; }
  bool is_timeout() const { return kind_ == Kind::Timeout; }
  bool is_body() const { return kind_ == Kind::RequestBody; }
  bool is_decode() const { return kind_ == Kind::Decode; }
  const std::string& message() const { return message_; }
  // Marks a failure of another kind (a time-out) as having happened while connecting.
  ClientError& set_connect_phase() {
    connect_phase_ = true;
    return *this;
  }

  std::string display() const override { return message_; }
  std::string debug() const override;
  const ErrorSource* cause() const override { return cause_.get(); }

 private:
  Kind kind_;
  std::string message_;
  std::shared_ptr<const ErrorSource> cause_;
  bool connect_phase_ = false;
};

// A plain cause with a text, for the lower links of a chain (connection error, OS error text).
class TextCause : public ErrorSource {
 public:
  explicit TextCause(std::string kind_name, std::string message,
                     std::shared_ptr<const ErrorSource> cause = nullptr)
      : kind_name_(std::move(kind_name)), message_(std::move(message)), cause_(std::move(cause)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;
  const ErrorSource* cause() const override { return cause_.get(); }

 private:
  std::string kind_name_;
  std::string message_;
  std::shared_ptr<const ErrorSource> cause_;
};

// The display text of an error followed by each cause's display, joined by " → ".
std::string error_chain(const ErrorSource& error);

}  // namespace kestrane
