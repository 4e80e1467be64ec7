#pragma once
// The owner's goal commands besides the start: edit, estimate, stop, pause, resume, get, list,
// and the items, ledger and export of one goal. Each takes its request record, then runs its body
// once on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/goals/goal_inputs.hpp"

namespace pellakin::goals {

// A live goal's condition, limits and options changed; a missing one is kept.
struct GoalEditInput {
  int64_t goal_id = 0;
  std::optional<std::string> condition;
  std::optional<GoalBudgetsInput> budgets;
  std::optional<GoalOptionsInput> options;
  std::optional<double> consent_usd;
};
inline constexpr auto goal_edit_args = dispatch::arg_fields<GoalEditInput>({
    dispatch::arg<&GoalEditInput::goal_id>("goal_id"),
    dispatch::arg<&GoalEditInput::condition>("condition"),
    dispatch::record_arg<&GoalEditInput::budgets, read_goal_budgets>("budgets"),
    dispatch::record_arg<&GoalEditInput::options, read_goal_options>("options"),
    dispatch::arg<&GoalEditInput::consent_usd>("consent_usd"),
});
Result<dispatch::BlockingJob> goal_edit_command(const dispatch::CommandContext& ctx, GoalEditInput in);

struct GoalEstimateInput {
  std::string agent_id;
  std::optional<int64_t> thread_id;  // declared with the other goal commands' arguments; the estimate is the agent's
  std::string mode;
  std::optional<int64_t> items;
  std::optional<GoalBudgetsInput> budgets;
};
inline constexpr auto goal_estimate_args = dispatch::arg_fields<GoalEstimateInput>({
    dispatch::arg<&GoalEstimateInput::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&GoalEstimateInput::thread_id>("thread_id"),
    dispatch::arg<&GoalEstimateInput::mode>("mode"),
    dispatch::arg<&GoalEstimateInput::items>("items"),
    dispatch::record_arg<&GoalEstimateInput::budgets, read_goal_budgets>("budgets"),
});
Result<dispatch::BlockingJob> goal_estimate_command(const dispatch::CommandContext& ctx, GoalEstimateInput in);

// One goal, for the commands that change its state.
struct GoalRef {
  int64_t goal_id = 0;
};
inline constexpr auto goal_ref_args = dispatch::arg_fields<GoalRef>({dispatch::arg<&GoalRef::goal_id>("goal_id")});
Result<dispatch::BlockingJob> goal_stop_command(const dispatch::CommandContext& ctx, GoalRef r);
Result<dispatch::BlockingJob> goal_pause_command(const dispatch::CommandContext& ctx, GoalRef r);
Result<dispatch::BlockingJob> goal_resume_command(const dispatch::CommandContext& ctx, GoalRef r);
Result<dispatch::BlockingJob> goal_get_command(const dispatch::CommandContext& ctx, dispatch::AgentThreadRequest r);
Result<dispatch::BlockingJob> goal_list_command(const dispatch::CommandContext& ctx, dispatch::AgentLimitRequest r);

struct GoalItemsAddRequest {
  int64_t goal_id = 0;
  std::vector<std::string> items;
};
inline constexpr auto goal_items_add_args = dispatch::arg_fields<GoalItemsAddRequest>({
    dispatch::arg<&GoalItemsAddRequest::goal_id>("goal_id"),
    dispatch::arg<&GoalItemsAddRequest::items>("items"),
});
Result<dispatch::BlockingJob> goal_items_add_command(const dispatch::CommandContext& ctx, GoalItemsAddRequest r);

struct GoalItemsRequest {
  int64_t goal_id = 0;
  std::optional<std::string> status;
  std::optional<int64_t> before;
  std::optional<int64_t> limit;
};
inline constexpr auto goal_items_args = dispatch::arg_fields<GoalItemsRequest>({
    dispatch::arg<&GoalItemsRequest::goal_id>("goal_id"),
    dispatch::arg<&GoalItemsRequest::status>("status"),
    dispatch::arg<&GoalItemsRequest::before>("before"),
    dispatch::arg<&GoalItemsRequest::limit>("limit"),
});
Result<dispatch::BlockingJob> goal_items_command(const dispatch::CommandContext& ctx, GoalItemsRequest r);

// The goal's ledger, a page at a time.
Result<dispatch::BlockingJob> goal_events_command(const dispatch::CommandContext& ctx, dispatch::IdPageRequest r);

struct GoalExportRequest {
  int64_t goal_id = 0;
  std::string format;
  std::string path;
};
inline constexpr auto goal_export_args = dispatch::arg_fields<GoalExportRequest>({
    dispatch::arg<&GoalExportRequest::goal_id>("goal_id"),
    dispatch::arg<&GoalExportRequest::format>("format"),
    dispatch::arg<&GoalExportRequest::path>("path", dispatch::TextUse::system),
});
Result<dispatch::BlockingJob> goal_export_command(const dispatch::CommandContext& ctx, GoalExportRequest r);

}  // namespace pellakin::goals
