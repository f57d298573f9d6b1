// The cost of an answer at the configured prices, in both ways of counting input.
#include "metrics/pricing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrane::metrics {
namespace {

Pricing pricing() {
  PricingConfig config;
  config.currency = "USD";
  config.models = {
      {"claude-sonnet-*", 3.00, 15.00, 0.30, 3.75},
      {"claude-*", 100, 100, 100, 100},  // never reached by the sonnet models
      {"gpt-4.1", 2.00, 8.00, 0.50, std::nullopt},
      {"gpt-?o*", 1.25, 10.00, 0.125, std::nullopt},
      {"local-*", 1.00, 2.00, std::nullopt, std::nullopt},
  };
  return Pricing(config);
}

TEST(Pricing, CostOfEachKindOfTokenAtItsPrice) {
  const auto included = usage_cache_included;
  const auto excluded = usage_cache_excluded;
  struct Case {
    const char* model;
    TokenUsage usage;
    std::optional<double> cost;
  };
  const std::vector<Case> cases{
      // Anthropic style: input excludes cache reads and writes.
      {"claude-sonnet-4-5", excluded(12, 400, 24000, 3000),
       (12 * 3.00 + 24000 * 0.30 + 3000 * 3.75 + 400 * 15.00) / 1e6},
      {"claude-sonnet-4-5", excluded(1000, 0, 0, 0), 1000 * 3.00 / 1e6},
      // OpenAI style: prompt tokens include the cached ones, billed apart.
      {"gpt-4o-mini", included(2006, 300, 1920), (86 * 1.25 + 1920 * 0.125 + 300 * 10.00) / 1e6},
      {"gpt-4o", included(100, 0, 0), 100 * 1.25 / 1e6},
      // Cached above the prompt: no fresh input, never a negative count.
      {"gpt-4o", included(5, 0, 8), 8 * 0.125 / 1e6},
      // First match wins, in the order written.
      {"claude-opus-4", excluded(1000000, 0, 0, 0), 100.0},
      {"gpt-4.1", included(1000000, 1000000, 500000), 0.5 * 2.00 + 0.5 * 0.50 + 8.00},
      // A kind of token without a price: no cost rather than a guess.
      {"gpt-4.1", excluded(1, 1, 0, 5), std::nullopt},
      {"local-7b", included(10, 10, 1), std::nullopt},
      {"local-7b", included(10, 10, 0), (10 * 1.00 + 10 * 2.00) / 1e6},
      // Unpriced models, and globs matching the whole name only.
      {"mistral-large", included(10, 10, 0), std::nullopt},
      {"gpt-4.1-mini", included(10, 10, 0), std::nullopt},
      {"my-claude-sonnet-4", excluded(10, 10, 0, 0), std::nullopt},
      {"", included(0, 0, 0), std::nullopt},
  };
  const Pricing p = pricing();
  for (const Case& c : cases) {
    const auto got = p.cost(c.model, c.usage);
    ASSERT_EQ(got.has_value(), c.cost.has_value()) << c.model;
    if (got) {
      EXPECT_NEAR(*got, *c.cost, 1e-12) << c.model;
    }
  }
  // The same request counted both ways costs the same.
  EXPECT_NEAR(*p.cost("claude-sonnet-4", included(2006, 300, 1920)),
              *p.cost("claude-sonnet-4", excluded(86, 300, 1920, 0)), 1e-15);
}

TEST(Pricing, SavedCostIsInputAndOutputAtTheRequestedModelsPrices) {
  const Pricing p = pricing();
  // Every input token at the input price, cached or not.
  EXPECT_NEAR(*p.saved_cost("claude-sonnet-4-5", usage_cache_included(1000, 200, 400)),
              (1000 * 3.00 + 200 * 15.00) / 1e6, 1e-12);
  EXPECT_NEAR(*p.saved_cost("claude-sonnet-4-5", usage_cache_excluded(10, 5, 60, 30)),
              (100 * 3.00 + 5 * 15.00) / 1e6, 1e-12);
  // A cache read price is not needed to know what was saved.
  EXPECT_NEAR(*p.saved_cost("local-7b", usage_cache_included(10, 10, 3)), 30 / 1e6, 1e-12);
  EXPECT_EQ(p.saved_cost("qwen2-vl-7b-instruct-q4_k_m", usage_cache_included(10, 10, 0)),
            std::nullopt);
  EXPECT_EQ(Pricing(PricingConfig{}).cost("claude-sonnet-4", usage_cache_excluded(1, 1, 0, 0)),
            std::nullopt);
  EXPECT_EQ(p.currency(), "USD");
}

}  // namespace
}  // namespace kestrane::metrics
