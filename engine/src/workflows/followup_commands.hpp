#pragma once
// The owner's follow-up commands: the pending follow-ups of one agent or of all, and a new one
// scheduled under the engine's follow-up lock. Neither sends an event of its own.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workflows {

Result<dispatch::BlockingJob> list_followups_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> schedule_followup_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::workflows
