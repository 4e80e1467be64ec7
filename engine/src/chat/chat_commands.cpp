#include "engine/src/chat/chat_commands.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "engine/src/chat/attachment_commands.hpp"
#include "engine/src/chat/chat_reads.hpp"
#include "engine/src/chat/task_extras.hpp"
#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::chat {
namespace {

std::atomic<ThreadTerminalsStop> thread_terminals_stop{nullptr};

}  // namespace

void set_thread_terminals_stop(ThreadTerminalsStop stop) { thread_terminals_stop.store(stop); }

Result<dispatch::BlockingJob> create_thread_command(const dispatch::CommandContext& ctx, NewThread r) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r)]() -> dispatch::CommandReply {
    return chat::take_thread_reply(chat::create_thread(*core, r.agent_id, r.title));
  });
}

Result<dispatch::BlockingJob> list_threads_command(const dispatch::CommandContext& ctx, ThreadList r) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r)]() -> dispatch::CommandReply {
    return chat::list_threads(*core, r.agent_id, r.include_archived);
  });
}

Result<dispatch::BlockingJob> rename_thread_command(const dispatch::CommandContext& ctx, dispatch::IdTextRequest r) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r)]() -> dispatch::CommandReply {
    return chat::take_thread_reply(chat::rename_thread(*core, r.id, r.text));
  });
}

Result<dispatch::BlockingJob> archive_thread_command(const dispatch::CommandContext& ctx, dispatch::IdFlagRequest r) {
  return dispatch::BlockingJob([core = ctx.core, r]() -> dispatch::CommandReply {
    return chat::take_thread_reply(chat::archive_thread(*core, r.id, r.on));
  });
}

Result<dispatch::BlockingJob> delete_thread_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return dispatch::BlockingJob([core = ctx.core, id = r.id]() -> dispatch::CommandReply {
    auto deleted = chat::delete_thread(*core, id);
    // The chat's shells go with it; the exit watchers still report their ends.
    if (auto stop = thread_terminals_stop.load(); deleted && stop) stop(id);
    return dispatch::take_unit_reply(deleted);
  });
}

rt::Task<dispatch::CommandReply> stage_attachment_command(dispatch::CommandContext ctx, StagedUpload r) {
  auto job = rt::run_blocking([&]() -> dispatch::CommandReply {
    auto staged = chat::stage_attachment(*ctx.core, r.agent_id, r.name, r.mime, r.data_base64);
    if (!staged) return std::unexpected(staged.error());
    return json::write(chat::attachment_json(*staged));
  });
  co_return co_await std::move(job);
}

rt::Task<dispatch::CommandReply> get_attachment_command(dispatch::CommandContext ctx, dispatch::IdAgentRequest r) {
  auto job = rt::run_blocking([&]() -> dispatch::CommandReply {
    auto data = chat::get_attachment(*ctx.core, r.id, r.agent_id);
    if (!data) return std::unexpected(data.error());
    Json reply = Json::object();
    reply["mime"] = data->mime;
    reply["dataBase64"] = std::move(data->data_base64);
    return json::write(reply);
  });
  co_return co_await std::move(job);
}

Result<dispatch::BlockingJob> delete_attachment_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return dispatch::BlockingJob([core = ctx.core, id = r.id]() -> dispatch::CommandReply {
    return dispatch::take_unit_reply(chat::delete_attachment(*core, id));
  });
}

Result<dispatch::BlockingJob> list_chat_reads_command(const dispatch::CommandContext& ctx,
                                                      dispatch::MaybeAgentRequest r) {
  return dispatch::BlockingJob([core = ctx.core, agent_id = std::move(r.agent_id)]() -> dispatch::CommandReply {
    auto reads = chat::list_chat_reads(*core, agent_id);
    if (!reads) return std::unexpected(reads.error());
    Json list = Json::array();
    for (const auto& r : *reads) list.push_back(chat::chat_read_json(r));
    return json::write(list);
  });
}

namespace {

using MarkBody = Result<chat::ChatRead> (*)(core::Core&, const std::string&, std::optional<int64_t>,
                                            std::optional<int64_t>);

Result<dispatch::BlockingJob> mark_command(const dispatch::CommandContext& ctx, ReadMark r, MarkBody body) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r), body]() -> dispatch::CommandReply {
    auto read = body(*core, r.agent_id, r.thread_id, r.message_id);
    if (!read) return std::unexpected(read.error());
    return json::write(chat::chat_read_json(*read));
  });
}

}  // namespace

Result<dispatch::BlockingJob> mark_chat_read_command(const dispatch::CommandContext& ctx, ReadMark r) {
  return mark_command(ctx, std::move(r), chat::mark_chat_read);
}

Result<dispatch::BlockingJob> mark_chat_unread_command(const dispatch::CommandContext& ctx, ReadMark r) {
  return mark_command(ctx, std::move(r), chat::mark_chat_unread);
}

Result<dispatch::BlockingJob> get_todos_command(const dispatch::CommandContext& ctx, dispatch::TaskRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, id = r.task_id]() -> dispatch::CommandReply { return chat::get_todos(*core, id); });
}

Result<dispatch::BlockingJob> list_subagents_command(const dispatch::CommandContext& ctx, dispatch::TaskRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, id = r.task_id]() -> dispatch::CommandReply { return chat::list_subagents(*core, id); });
}

}  // namespace pellakin::chat
