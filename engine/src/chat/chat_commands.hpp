#pragma once
// The chat commands: threads, attachments, read markers and a task's todos and subagents. Each reads its arguments and hands
// its body to the chat store.
#include <cstdint>

#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> create_thread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> list_threads_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> rename_thread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> archive_thread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> delete_thread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

rt::Task<dispatch::CommandReply> stage_attachment_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> get_attachment_command(dispatch::CommandContext ctx, dispatch::Args a);
Result<dispatch::BlockingJob> delete_attachment_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

Result<dispatch::BlockingJob> list_chat_reads_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> mark_chat_read_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> mark_chat_unread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

Result<dispatch::BlockingJob> get_todos_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> list_subagents_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

// Ends the shells of a chat that delete_thread removed. The terminals belong to the worktree code,
// above this module, which sets it at opening; unset, the shells keep running.
using ThreadTerminalsStop = void (*)(int64_t thread_id);
void set_thread_terminals_stop(ThreadTerminalsStop stop);

}  // namespace pellakin::chat
