#pragma once
// The chat commands: threads, attachments, read markers and a task's todos and subagents. Each reads its arguments and hands
// its body to the chat store.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> create_thread_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> list_threads_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> rename_thread_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> archive_thread_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> delete_thread_command(const CommandContext& ctx, const Args& a);

rt::Task<CommandReply> stage_attachment_command(CommandContext ctx, Args a);
rt::Task<CommandReply> get_attachment_command(CommandContext ctx, Args a);
Result<BlockingJob> delete_attachment_command(const CommandContext& ctx, const Args& a);

Result<BlockingJob> list_chat_reads_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> mark_chat_read_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> mark_chat_unread_command(const CommandContext& ctx, const Args& a);

Result<BlockingJob> get_todos_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> list_subagents_command(const CommandContext& ctx, const Args& a);

}  // namespace pellakin::dispatch
