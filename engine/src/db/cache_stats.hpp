#pragma once
// Prompt-cache figures summed over usage rows, with an estimate of the money the cache saved at
// the listed model prices.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::db {

struct CacheStats {
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t input_tokens = 0;  // uncached input, only for the ratio
  std::optional<double> cache_hit_ratio;
  std::optional<double> estimated_savings_usd;  // none until a priced row was added
};

struct CachePrice {
  double read_factor;
  double usd_per_million_input;
};

// The price of a model name: lower-cased, cut before its first "["; none for other models.
std::optional<CachePrice> cache_price(std::string_view model);

// Adds one usage row (R read, W write of all lifetimes, W1 one-hour writes, I input tokens).
void add_cache_usage(CacheStats& stats, std::optional<std::string_view> model, int64_t input_tokens,
                     int64_t cache_read_tokens, int64_t cache_write_tokens, int64_t cache_write_1h_tokens);

// Appends "cacheReadTokens", "cacheWriteTokens", "cacheHitRatio", "estimatedCacheSavingsUsd" to
// `object`; absent or non-finite figures are null.
void write_cache_stats(const CacheStats& stats, Json& object);

}  // namespace pellakin::db
