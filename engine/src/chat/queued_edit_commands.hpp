#pragma once
// The owner's edits of chat items: a waiting task's text and a message's reaction.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> update_queued_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> react_message_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::chat
