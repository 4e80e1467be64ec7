#pragma once
// The owner's goal commands besides the start: edit, estimate, stop, pause, resume, get, list,
// and the items, ledger and export of one goal. Each reads its arguments, then runs its body
// once on the blocking pool.
#include <span>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::goals {

// The commands' declared arguments, from the field lists that fill their inputs.
std::span<const dispatch::ArgSpec> goal_edit_args();
std::span<const dispatch::ArgSpec> goal_estimate_args();
Result<dispatch::BlockingJob> goal_edit_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> goal_estimate_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> goal_stop_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> goal_pause_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> goal_resume_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> goal_get_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> goal_list_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> goal_items_add_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> goal_items_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> goal_events_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> goal_export_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::goals
