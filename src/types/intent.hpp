// Intents, routes and the classification record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

class Intent {
 public:
  enum Value : std::uint8_t {
    Shell = 0, SimpleCode = 1, Debug = 2, Architecture = 3, Exploration = 4, Review = 5, Meta = 6,
    Vision = 7, Unknown = 8,
  };
  constexpr Intent(Value v = Unknown) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  // Upper-cases with full Unicode mapping and compares with the accepted names;
  // anything else (including "UNKNOWN") gives Unknown.
  static Intent from_str(std::string_view text);
  // "SHELL", "SIMPLE_CODE", ... "UNKNOWN".
  std::string_view name() const;

 private:
  Value v_;
};

class Route {
 public:
  enum Value : std::uint8_t { LocalOnly = 0, LocalThenRemote = 1, RemoteOnly = 2, Cached = 3 };
  constexpr Route(Value v = RemoteOnly) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }   // NOLINT(google-explicit-constructor)
  // "local_only", "local_then_remote", "remote_only", "cached".
  std::string_view name() const;

 private:
  Value v_;
};

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0f;
  std::string reasoning;
  std::optional<std::string> sub_intent;
};

}  // namespace kestrane
