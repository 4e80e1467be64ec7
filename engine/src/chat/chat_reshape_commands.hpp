#pragma once
// The chat commands that reshape a chat's history: a queued task into a chat of its own, a
// branch at an answer, deleting a message and saving an attachment's copy.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> run_as_thread_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> delete_message_command(const CommandContext& ctx, const Args& a);
rt::Task<CommandReply> branch_thread_command(CommandContext ctx, Args a);
rt::Task<CommandReply> save_attachment_command(CommandContext ctx, Args a);

}  // namespace pellakin::dispatch
