// A value or an error, carried up the call chain unchanged.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "error/error.hpp"

namespace kestrane {

// Holds exactly one of the two, told apart by variant index: 0 for the value, 1 for the error. T
// and E must be different types, or the two constructors would collide.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit so that a function can simply return a value or an error.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first. The assert vanishes under NDEBUG, and std::get then throws
  // std::bad_variant_access on the wrong alternative.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Hands out a reference into this Result, not a new object; after moving from it, ok() still
  // says true.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation without a value.
struct Unit {};

}  // namespace kestrane
