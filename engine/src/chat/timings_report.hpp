#pragma once
// Where the time of an agent's finished runs went: one task's figures and a summary of the
// recent ones (medians and the slowest tasks with the phase that dominated each).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

// Milliseconds, in this order; total comes last.
struct TaskTiming {
  int64_t queue = 0;
  int64_t pre = 0;
  int64_t start = 0;
  int64_t model = 0;
  int64_t post = 0;
  int64_t approval = 0;
  int64_t check = 0;
  int64_t total = 0;
};

struct TimingSummaryRow {
  TaskTiming timing;
  int64_t task_id = 0;
};

using TimingFigure = int64_t TaskTiming::*;
// total, then queue, pre, start, model, post, approval, check.
inline constexpr std::array<TimingFigure, 8> timing_figure_accessors = {
    &TaskTiming::total, &TaskTiming::queue, &TaskTiming::pre,      &TaskTiming::start,
    &TaskTiming::model, &TaskTiming::post,  &TaskTiming::approval, &TaskTiming::check};

inline constexpr int64_t kDefaultSummaryRuns = 50;
inline constexpr int64_t kMaxSummaryRuns = 500;

// The middle value, or the mean of the two middle ones rounded towards negative infinity.
std::optional<int64_t> median_of(const std::vector<TimingSummaryRow>& rows, TimingFigure figure);
// Total descending, then task id descending.
void sort_slowest_first(std::vector<const TimingSummaryRow*>& rows);
// The first phase larger than every phase before it.
std::string_view top_part(const TaskTiming& timing);

// null for a task without a finished run of that agent.
Result<std::string> task_timings_body(core::Core& core, const std::string& agent_id, int64_t task_id);
Result<std::string> timings_summary_body(core::Core& core, const std::string& agent_id, std::optional<int64_t> limit);

}  // namespace pellakin::chat
