// A generic JSON value: exact numbers and objects ordered by key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kestrane {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// Members in ascending byte order of their names; a repeated name keeps the later value.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

class JsonValue {
 public:
  // Numbers are kept as read: non-negative integers as unsigned, negative
  // integers as signed, everything else as double.
  using Variant =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
                   JsonObject>;

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}                     // NOLINT
  JsonValue(bool b) : v_(b) {}                                   // NOLINT
  JsonValue(std::uint64_t u) : v_(u) {}                          // NOLINT
  JsonValue(std::int64_t i) : v_(i) {}                           // NOLINT
  JsonValue(double d) : v_(d) {}                                 // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}                 // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}               // NOLINT
  JsonValue(JsonArray a) : v_(std::move(a)) {}                   // NOLINT
  JsonValue(JsonObject o) : v_(std::move(o)) {}                  // NOLINT

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<JsonArray>(v_); }
  bool is_object() const { return std::holds_alternative<JsonObject>(v_); }
  bool is_number() const {
    return std::holds_alternative<std::uint64_t>(v_) || std::holds_alternative<std::int64_t>(v_) ||
           std::holds_alternative<double>(v_);
  }

  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v_); }
  // Member lookup on an object; nullptr when absent or not an object.
  const JsonValue* find(std::string_view key) const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Variant v_;
};

}  // namespace kestrane
