#pragma once
// The coming runs of every active routine within a window of days, as one sorted, capped list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/workflows/schedule.hpp"

namespace pellakin::workflows {

struct UpcomingRun {
  int64_t routine_id = 0;
  std::string agent_id;
  int64_t at = 0;
};

inline constexpr std::size_t upcoming_runs_limit = 300;

// `from` itself, then each next run while it is earlier than `to`, at most `limit` entries.
std::vector<int64_t> schedule_runs_between(const Schedule& schedule, int64_t from_ms, int64_t to_ms, std::size_t limit);
// `days` 1 to 31 (7 when none); hidden agents' and disabled routines are left out.
Result<std::vector<UpcomingRun>> upcoming_routine_runs(core::Core& core, int64_t now_ms, std::optional<int64_t> days,
                                                       std::size_t limit);
std::string upcoming_runs_json(const std::vector<UpcomingRun>& runs);

Result<dispatch::BlockingJob> upcoming_runs_command(const dispatch::CommandContext& ctx, dispatch::CountRequest r);

}  // namespace pellakin::workflows
