#pragma once
// The owner's edits of chat items: a waiting task's text and a message's reaction.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> update_queued_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> react_message_command(const CommandContext& ctx, const Args& a);

}  // namespace pellakin::dispatch
