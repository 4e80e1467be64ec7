#pragma once
// A year of activity by local day: messages, runs, tokens and cost per day, streaks, the busiest
// day, and the providers and models used most, with the prompt cache's figures.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/db/cache_stats.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::run {

inline constexpr int64_t kActivityDays = 365;
inline constexpr std::size_t kActivityModels = 20;

struct DayActivity {
  int64_t day_number = 0;  // local day, 0 = 1970-01-01
  std::string date;        // "YYYY-MM-DD"
  int64_t messages = 0, runs = 0, tokens = 0;
  double cost = 0;
};

struct ModelUsage {
  std::string provider;
  std::optional<std::string> model;
  int64_t runs = 0, tokens = 0;
  double cost = 0;
  db::CacheStats cache;
};

struct ActivityStats {
  std::vector<DayActivity> days;  // oldest first, the last one today
  int64_t messages = 0, runs = 0, tokens = 0;
  double cost = 0;
  db::CacheStats cache;  // over every (provider, model) pair, also those not listed
  std::optional<std::size_t> peak_day;  // index into days
  int64_t current_streak = 0, longest_streak = 0;
  std::optional<std::string> most_used_provider, top_model;
  std::vector<ModelUsage> models;
};

// The local day of an instant: whole seconds (floored) plus the UTC offset the local time-zone
// rules give at that instant, floored to days.
int64_t local_day_number(int64_t ms);

// Active days (messages or runs) in a row: the longest, and the one that reaches today (or
// yesterday while today has nothing yet).
void count_streaks(ActivityStats& stats);
// The day with the most messages, the later one of equal counts; none without messages.
std::optional<std::size_t> find_peak_day(const std::vector<DayActivity>& days);
// The provider with the most runs over the listed models, the last by name of equal sums.
std::optional<std::string> most_used_provider(const std::vector<ModelUsage>& models);

Result<ActivityStats> activity_stats_body(core::Core& core, int64_t now_ms);
std::string activity_stats_json(const ActivityStats& stats);

rt::Task<dispatch::CommandReply> activity_stats_command(dispatch::CommandContext ctx, dispatch::Args);

}  // namespace pellakin::run
