#pragma once
// `task_timings` and `timings_summary`: where the time of an agent's runs went.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> task_timings_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> timings_summary_command(const CommandContext& ctx, const Args& a);

}  // namespace pellakin::dispatch
