#pragma once
// `task_timings` and `timings_summary`: where the time of an agent's runs went.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> task_timings_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> timings_summary_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::chat
