#pragma once
// Two commands that hand their work on: a desktop notification and a claude agent's context
// compaction.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::chat {

// Always answers null once its arguments read: whether anything is shown is the notifier's call.
Result<dispatch::BlockingJob> notify_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> compact_agent_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::chat
