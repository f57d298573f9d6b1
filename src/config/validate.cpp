// The checks of values that reading alone does not make: names that must be
// one of a few, ranges, and prices.
#include "config/config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

namespace {

// Exact, case-sensitive match, shared by the action setting and the entries of rule_actions.
bool is_egress_action(std::string_view a) { return a == "redact" || a == "local" || a == "block"; }

// Names and values only; whether the rule ids and patterns exist and compile is
// checked where the rules are built.
std::optional<std::string> validate_egress_guard(const EgressGuardConfig& g) {
  if (!is_egress_action(g.action)) {
    return "egress_guard.action must be one of redact, local, block";
  }
  for (const auto& [id, action] : g.rule_actions) {
    if (!is_egress_action(action)) {
      return fmt::format("egress_guard.rule_actions.{} must be one of redact, local, block", id);
    }
  }
  for (const std::string& path : g.paths) {
    if (path != "routed" && path != "stream" && path != "bypass") {
      return "egress_guard.paths must list only routed, stream, bypass";
    }
  }
  // A narrower set than is_egress_action: `redact` is not a valid choice here.
  if (g.signed_block_action != "block" && g.signed_block_action != "local") {
    return "egress_guard.signed_block_action must be one of block, local";
  }
  return std::nullopt;
}

std::optional<std::string> validate_pricing(const PricingConfig& p) {
  for (const ModelPrice& price : p.models) {
    // Checked first because the price message below identifies the model by its match.
    if (price.match.empty()) return "pricing.models.match must not be empty";
    // Wrapping the plain prices in optionals lets all four go through one test; an absent cache
    // price is skipped.
    for (std::optional<double> value : {std::optional<double>(price.input),
                                        std::optional<double>(price.output), price.cache_read,
                                        price.cache_write}) {
      // Written as a negated condition so that NaN is refused too: NaN >= 0 is false, where a test
      // for `< 0` would let it through. Zero is a valid price.
      if (value && !(*value >= 0 && std::isfinite(*value))) {
        return fmt::format("pricing.models prices of {} must be non-negative numbers", price.match);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns the first problem found, or nothing when the checks pass, so with several wrong values
// the order below decides which one is reported.
std::optional<std::string> Config::validate() const {
  if (server.bind.empty()) return "server.bind must not be empty";
  if (llm.endpoint.empty()) return "llm.endpoint must not be empty";
  if (routing.confidence_threshold < 0.0f || routing.confidence_threshold > 1.0f) {
    return "routing.confidence_threshold must be between 0.0 and 1.0";
  }
  if (image_pipeline.max_dimension == 0) return "image_pipeline.max_dimension must be greater than 0";
  // The reader lets 0 through, and also values from 101 up to its type's maximum, so the limits
  // are enforced here.
  if (image_pipeline.jpeg_quality < 1 || image_pipeline.jpeg_quality > 100) {
    return "image_pipeline.jpeg_quality must be between 1 and 100";
  }
  if (messages.mode != "native" && messages.mode != "translate") {
    return "messages.mode must be one of native, translate";
  }
  if (logging.format != "pretty" && logging.format != "json") {
    return "logging.format must be pretty or json";
  }
  if (auto message = validate_pricing(pricing)) return message;
  return validate_egress_guard(egress_guard);
}

}  // namespace kestrane
