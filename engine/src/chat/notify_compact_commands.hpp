#pragma once
// Two commands that hand their work on: a desktop notification and a claude agent's context
// compaction.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

// Always answers null once its arguments read: whether anything is shown is the notifier's call.
Result<BlockingJob> notify_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> compact_agent_command(const CommandContext& ctx, const Args& a);

}  // namespace pellakin::dispatch
