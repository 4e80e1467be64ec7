#pragma once
// The chat commands that reshape a chat's history: a queued task into a chat of its own, a
// branch at an answer, deleting a message and saving an attachment's copy.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> run_as_thread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> delete_message_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
rt::Task<dispatch::CommandReply> branch_thread_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> save_attachment_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::chat
