#pragma once
// What the agents cost and consumed over the last days: per UTC day, per agent and in total,
// with the prompt cache's figures.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/db/cache_stats.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::run {

struct UsageDay {
  std::string day;  // "YYYY-MM-DD", UTC
  double cost_usd = 0;
  int64_t input_tokens = 0, output_tokens = 0, runs = 0, failed = 0;
};

struct AgentUsage {
  std::string agent_id, name;
  double cost_usd = 0;
  int64_t input_tokens = 0, output_tokens = 0, runs = 0;
  db::CacheStats cache;
};

struct UsageTotals {
  double cost_usd = 0;
  int64_t input_tokens = 0, output_tokens = 0, runs = 0;
  db::CacheStats cache;
};

struct UsageStats {
  std::vector<UsageDay> days;
  std::vector<AgentUsage> agents;
  UsageTotals totals;
};

// `days` none: 30. Day numbers count from `now_ms`.
Result<UsageStats> usage_stats_body(core::Core& core, std::optional<int64_t> days, int64_t now_ms);
std::string usage_stats_json(const UsageStats& stats);

// Its request: {"days", i64, optional} (`dispatch::count_args<"days">`).
Result<dispatch::BlockingJob> usage_stats_command(const dispatch::CommandContext& ctx, dispatch::CountRequest r);

}  // namespace pellakin::run
