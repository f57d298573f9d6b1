// What a request cost at the configured prices, and what a request answered
// on this machine would have cost remotely. A model without a price has no
// cost: nothing here guesses one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "types/usage.hpp"

namespace kestrane::metrics {

class Pricing {
 public:
  explicit Pricing(PricingConfig config) : config_(std::move(config)) {}

  // The first entry whose glob matches the model name; nullptr when none does.
  const ModelPrice* price_of(std::string_view model) const;

  // The cost of an answer of `model`, each kind of token at its price per
  // million: with input that includes the cache (OpenAI style)
  //   (input - cache_read)·input + cache_read·cache-read + output·output,
  // with input that excludes it (Anthropic style)
  //   input·input + cache_read·cache-read + cache_write·cache-write + output·output.
  // nullopt when the model has no price, or when the usage has cache reads or
  // writes and the entry no price for them.
  std::optional<double> cost(std::string_view model, const TokenUsage& usage) const;

  // What a request answered on this machine would have cost at the requested
  // remote model's prices: all its input tokens at the input price, its output
  // at the output price. nullopt when that model has no price.
  std::optional<double> saved_cost(std::string_view requested_model, const TokenUsage& usage) const;

  const std::string& currency() const { return config_.currency; }
  const PricingConfig& config() const { return config_; }

 private:
  PricingConfig config_;
};

}  // namespace kestrane::metrics
