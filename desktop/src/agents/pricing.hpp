#pragma once
// API-equivalent cost of coding-agent requests: what the tokens would cost on the vendor's
// pay-per-token API, from a built-in price table. Unknown models are unpriced, never guessed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/agents/agent_store.hpp"

namespace pellakin::desktop::agents {

inline constexpr std::string_view kPriceTableDate = "2026-10-21";

struct UsagePricing {
  std::optional<std::string> speed, tier, geo;
  int64_t input = 0, output = 0, cache_w5m = 0, cache_w1h = 0, cache_read = 0;
};

// Trimmed, lower-cased, cut at the first "[" and without one trailing date
// ("-20260301" or "-2026-03-01").
std::string normalize_model_name(std::string_view model);

// Dollars for one request, or none when the model or its speed mode has no price.
std::optional<double> usage_cost_usd(const std::optional<std::string>& model, const UsagePricing& usage);

UsagePricing usage_pricing_of(const UsageRow& row);

}  // namespace pellakin::desktop::agents
