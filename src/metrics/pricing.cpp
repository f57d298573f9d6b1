// Costs of answers at the configured prices.
#include "metrics/pricing.hpp"

#include "types/glob.hpp"

namespace kestrane::metrics {

namespace {

// Prices token counts with the first configured entry whose glob matches the model name, so a
// narrow pattern has to stand before a broad one. Prices are per million tokens, hence the final
// division; a missing price gives nullopt, not a zero cost.
constexpr double kPerMillion = 1e6;

double tokens(std::uint64_t n) { return static_cast<double>(n); }

}  // namespace

const ModelPrice* Pricing::price_of(std::string_view model) const {
  for (const ModelPrice& price : config_.models) {
    if (glob_match(price.match, model, GlobCase::Exact)) return &price;
  }
  return nullptr;
}

std::optional<double> Pricing::cost(std::string_view model, const TokenUsage& usage) const {
  const ModelPrice* price = price_of(model);
  if (price == nullptr) return std::nullopt;
  // Without cache tokens a missing cache price does not matter; with some, leaving them out would
  // understate the cost.
  if (usage.cache_read > 0 && !price->cache_read) return std::nullopt;
  if (usage.cache_write > 0 && !price->cache_write) return std::nullopt;
  // fresh_input is input less the cached part for OpenAI-style counts, and
  // input itself for Anthropic-style ones.
  double total = tokens(usage.fresh_input()) * price->input + tokens(usage.output) * price->output;
  if (usage.cache_read > 0) total += tokens(usage.cache_read) * *price->cache_read;
  if (usage.cache_write > 0) total += tokens(usage.cache_write) * *price->cache_write;
  // For example, 1000 fresh input tokens at 3 and 200 output tokens at 15 give 6000 / 1e6 = 0.006.
  return total / kPerMillion;
}

std::optional<double> Pricing::saved_cost(std::string_view requested_model,
                                          const TokenUsage& usage) const {
  const ModelPrice* price = price_of(requested_model);
  if (price == nullptr) return std::nullopt;
  return (tokens(usage.all_input()) * price->input + tokens(usage.output) * price->output) /
         kPerMillion;
}

}  // namespace kestrane::metrics
