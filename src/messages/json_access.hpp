// Lenient lookups in parsed chat-completions JSON: a missing member or one of
// another kind reads as absent, so a converter goes on with what is there.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string_view>

namespace kestrane::messages::json_access {

// A non-negative integer member, else 0.
inline std::uint64_t count(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return 0;
  const boost::json::value* v = o->if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

inline const boost::json::object* object_at(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

inline std::string_view string_at(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

}  // namespace kestrane::messages::json_access
