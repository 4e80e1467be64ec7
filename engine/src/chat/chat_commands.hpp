#pragma once
// The chat commands: threads, attachments, read markers and a task's todos and subagents. Each
// takes its request record and hands its body to the chat store.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::chat {

struct NewThread {
  std::string agent_id;
  std::optional<std::string> title;
};
inline constexpr auto new_thread_args = dispatch::arg_fields<NewThread>({
    dispatch::arg<&NewThread::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&NewThread::title>("title"),
});
struct ThreadList {
  std::string agent_id;
  bool include_archived = false;
};
inline constexpr auto thread_list_args = dispatch::arg_fields<ThreadList>({
    dispatch::arg<&ThreadList::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ThreadList::include_archived>("include_archived", dispatch::ArgNeed::optional),
});

Result<dispatch::BlockingJob> create_thread_command(const dispatch::CommandContext& ctx, NewThread r);
Result<dispatch::BlockingJob> list_threads_command(const dispatch::CommandContext& ctx, ThreadList r);
Result<dispatch::BlockingJob> rename_thread_command(const dispatch::CommandContext& ctx, dispatch::IdTextRequest r);
Result<dispatch::BlockingJob> archive_thread_command(const dispatch::CommandContext& ctx, dispatch::IdFlagRequest r);
Result<dispatch::BlockingJob> delete_thread_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

struct StagedUpload {
  std::string agent_id;
  std::string name;
  std::optional<std::string> mime;
  std::string data_base64;
};
inline constexpr auto staged_upload_args = dispatch::arg_fields<StagedUpload>({
    dispatch::arg<&StagedUpload::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&StagedUpload::name>("name", dispatch::TextUse::system),
    dispatch::arg<&StagedUpload::mime>("mime"),
    dispatch::arg<&StagedUpload::data_base64>("data_base64"),
});

rt::Task<dispatch::CommandReply> stage_attachment_command(dispatch::CommandContext ctx, StagedUpload r);
rt::Task<dispatch::CommandReply> get_attachment_command(dispatch::CommandContext ctx, dispatch::IdAgentRequest r);
Result<dispatch::BlockingJob> delete_attachment_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

// A chat's read marker, at a message or at its latest one.
struct ReadMark {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::optional<int64_t> message_id;
};
inline constexpr auto read_mark_args = dispatch::arg_fields<ReadMark>({
    dispatch::arg<&ReadMark::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ReadMark::thread_id>("thread_id"),
    dispatch::arg<&ReadMark::message_id>("message_id"),
});

Result<dispatch::BlockingJob> list_chat_reads_command(const dispatch::CommandContext& ctx,
                                                      dispatch::MaybeAgentRequest r);
Result<dispatch::BlockingJob> mark_chat_read_command(const dispatch::CommandContext& ctx, ReadMark r);
Result<dispatch::BlockingJob> mark_chat_unread_command(const dispatch::CommandContext& ctx, ReadMark r);

Result<dispatch::BlockingJob> get_todos_command(const dispatch::CommandContext& ctx, dispatch::TaskRequest r);
Result<dispatch::BlockingJob> list_subagents_command(const dispatch::CommandContext& ctx, dispatch::TaskRequest r);

// Ends the shells of a chat that delete_thread removed. The terminals belong to the worktree code,
// above this module, which sets it at opening; unset, the shells keep running.
using ThreadTerminalsStop = void (*)(int64_t thread_id);
void set_thread_terminals_stop(ThreadTerminalsStop stop);

}  // namespace pellakin::chat
