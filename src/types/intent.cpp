// Names of intents and routes, and reading an intent from a classifier's text.
#include "types/intent.hpp"

#include <array>

#include "types/unicode.hpp"

namespace kestrane {

namespace {
// Turns intents and routes into names by using the enum value as the table index, and reads an
// intent back by searching the same table, so each table must keep its enum's order.
constexpr std::array<std::string_view, 9> kIntentNames = {
    "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION",
    "UNKNOWN"};
constexpr std::array<std::string_view, 4> kRouteNames = {"local_only", "local_then_remote",
                                                         "remote_only", "cached"};
}  // namespace

Intent Intent::from_str(std::string_view text) {
  const std::string upper = unicode_upper(text);
  for (std::size_t i = 0; i < Unknown; ++i) {
    if (upper == kIntentNames[i]) return Intent(static_cast<Value>(i));
  }
  // Accepts the spelling without the underscore, such as "SimpleCode", which the table search
  // misses.
  if (upper == "SIMPLECODE") return SimpleCode;
  return Unknown;
}

std::string_view Intent::name() const {
  // A value cast from beyond the table reads as "UNKNOWN".
  return v_ < kIntentNames.size() ? kIntentNames[v_] : kIntentNames[Unknown];
}

std::string_view Route::name() const {
  return v_ < kRouteNames.size() ? kRouteNames[v_] : kRouteNames[RemoteOnly];
}

}  // namespace kestrane
