#pragma once
// Where the time of an agent's finished runs went: one task's figures and a summary of the
// recent ones (medians and the slowest tasks with the phase that dominated each).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/task_timings.hpp"

namespace pellakin::chat {

// A finished run's durations as its `task_timings` row keeps them (its end left out), and its task.
struct TimingSummaryRow {
  pipeline::TimingDurations timing;
  int64_t task_id = 0;
};

using TimingFigure = int64_t pipeline::TimingDurations::*;

inline constexpr int64_t kDefaultSummaryRuns = 50;
inline constexpr int64_t kMaxSummaryRuns = 500;

// The middle value, or the mean of the two middle ones rounded towards negative infinity.
std::optional<int64_t> median_of(const std::vector<TimingSummaryRow>& rows, TimingFigure figure);
// Total descending, then task id descending.
void sort_slowest_first(std::vector<const TimingSummaryRow*>& rows);
// The first phase larger than every phase before it.
std::string_view top_part(const pipeline::TimingDurations& timing);

// null for a task without a finished run of that agent.
Result<std::string> task_timings_body(core::Core& core, const std::string& agent_id, int64_t task_id);
Result<std::string> timings_summary_body(core::Core& core, const std::string& agent_id, std::optional<int64_t> limit);

}  // namespace pellakin::chat
