#pragma once
// The owner's wait commands: the open waits of one agent or of all, and cancelling one.
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::workflows {

Result<dispatch::BlockingJob> list_waits_command(const dispatch::CommandContext& ctx, dispatch::MaybeAgentRequest r);
// Any agent's wait; "Unknown wait" when there is none by that id.
Result<dispatch::BlockingJob> cancel_wait_command(const dispatch::CommandContext& ctx, dispatch::TextIdRequest r);

}  // namespace pellakin::workflows
