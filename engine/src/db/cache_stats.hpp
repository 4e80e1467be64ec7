#pragma once
// Prompt-cache figures summed over usage rows, with an estimate of the money the cache saved at
// the listed model prices.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::db {

// The usage rows behind the usage and activity views (agent_id, provider, model, ts, status,
// cost, inp, outp, runs, r, w, w1). Every task is one run at its creation time; usage recorded
// apart from runs adds cost and tokens but no run. Rows of removed agents drop out through the
// joins.
inline constexpr std::string_view USAGE_ROWS_SQL =
    "SELECT t.agent_id, a.provider, COALESCE(t.model, a.model) AS model, t.created_at AS ts, t.status,\n"
    "COALESCE(t.cost_usd, 0) AS cost, COALESCE(t.input_tokens, 0) AS inp, COALESCE(t.output_tokens, 0) AS outp,\n"
    "1 AS runs, t.cache_read_tokens AS r, t.cache_write_tokens AS w, t.cache_write_1h_tokens AS w1\n"
    "FROM tasks t JOIN agents a ON a.id = t.agent_id\n"
    "UNION ALL\n"
    "SELECT e.agent_id, a.provider, COALESCE(e.model, a.model), e.ts, 'done', e.cost_usd, e.input_tokens,\n"
    "e.output_tokens, 0, e.cache_read_tokens, e.cache_write_tokens, e.cache_write_1h_tokens\n"
    "FROM usage_extra e JOIN agents a ON a.id = e.agent_id";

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
