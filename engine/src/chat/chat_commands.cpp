#include "engine/src/chat/chat_commands.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "engine/src/chat/attachment_commands.hpp"
#include "engine/src/chat/chat_reads.hpp"
#include "engine/src/chat/task_extras.hpp"
#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::chat {
namespace {

std::atomic<ThreadTerminalsStop> thread_terminals_stop{nullptr};

}  // namespace

void set_thread_terminals_stop(ThreadTerminalsStop stop) { thread_terminals_stop.store(stop); }

Result<dispatch::BlockingJob> create_thread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, agent_id = a.text("agent_id"),
                                title = a.opt_text("title")]() -> dispatch::CommandReply {
    return chat::take_thread_reply(chat::create_thread(*core, agent_id, title));
  });
}

Result<dispatch::BlockingJob> list_threads_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, agent_id = a.text("agent_id"),
                                all = a.opt_flag("include_archived").value_or(false)]() -> dispatch::CommandReply {
    return chat::list_threads(*core, agent_id, all);
  });
}

Result<dispatch::BlockingJob> rename_thread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, id = a.i64("id"),
                                title = a.text("title")]() -> dispatch::CommandReply {
    return chat::take_thread_reply(chat::rename_thread(*core, id, title));
  });
}

Result<dispatch::BlockingJob> archive_thread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, id = a.i64("id"),
                                archived = a.flag("archived")]() -> dispatch::CommandReply {
    return chat::take_thread_reply(chat::archive_thread(*core, id, archived));
  });
}

Result<dispatch::BlockingJob> delete_thread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, id = a.i64("id")]() -> dispatch::CommandReply {
    auto deleted = chat::delete_thread(*core, id);
    // The chat's shells go with it; the exit watchers still report their ends.
    if (auto stop = thread_terminals_stop.load(); deleted && stop) stop(id);
    return dispatch::take_unit_reply(deleted);
  });
}

rt::Task<dispatch::CommandReply> stage_attachment_command(dispatch::CommandContext ctx, dispatch::Args args) {
  std::string agent_id, name, data;
  std::optional<std::string> mime;
  {
    // The upload is large: the arguments go once it is read, leaving one copy.
    dispatch::Args a = std::move(args);
    agent_id = a.text("agent_id");
    name = a.text("name");
    mime = a.opt_text("mime");
    data = a.text("data_base64");
  }
  auto job = rt::run_blocking([&]() -> dispatch::CommandReply {
    auto staged = chat::stage_attachment(*ctx.core, agent_id, name, mime, data);
    if (!staged) return std::unexpected(staged.error());
    return json::write(chat::attachment_json(*staged));
  });
  co_return co_await std::move(job);
}

rt::Task<dispatch::CommandReply> get_attachment_command(dispatch::CommandContext ctx, dispatch::Args a) {
  auto id = a.i64("id");
  auto agent_id = a.text("agent_id");
  auto job = rt::run_blocking([&]() -> dispatch::CommandReply {
    auto data = chat::get_attachment(*ctx.core, id, agent_id);
    if (!data) return std::unexpected(data.error());
    Json reply = Json::object();
    reply["mime"] = data->mime;
    reply["dataBase64"] = std::move(data->data_base64);
    return json::write(reply);
  });
  co_return co_await std::move(job);
}

Result<dispatch::BlockingJob> delete_attachment_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, id = a.i64("id")]() -> dispatch::CommandReply {
    return dispatch::take_unit_reply(chat::delete_attachment(*core, id));
  });
}

Result<dispatch::BlockingJob> list_chat_reads_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, agent_id = a.opt_text("agent_id")]() -> dispatch::CommandReply {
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

Result<dispatch::BlockingJob> mark_command(const dispatch::CommandContext& ctx, const dispatch::Args& a,
                                           MarkBody body) {
  return dispatch::BlockingJob([core = ctx.core, agent_id = a.text("agent_id"), thread_id = a.opt_i64("thread_id"),
                                message_id = a.opt_i64("message_id"), body]() -> dispatch::CommandReply {
    auto read = body(*core, agent_id, thread_id, message_id);
    if (!read) return std::unexpected(read.error());
    return json::write(chat::chat_read_json(*read));
  });
}

}  // namespace

Result<dispatch::BlockingJob> mark_chat_read_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return mark_command(ctx, a, chat::mark_chat_read);
}

Result<dispatch::BlockingJob> mark_chat_unread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return mark_command(ctx, a, chat::mark_chat_unread);
}

Result<dispatch::BlockingJob> get_todos_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob(
      [core = ctx.core, id = a.i64("task_id")]() -> dispatch::CommandReply { return chat::get_todos(*core, id); });
}

Result<dispatch::BlockingJob> list_subagents_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob(
      [core = ctx.core, id = a.i64("task_id")]() -> dispatch::CommandReply { return chat::list_subagents(*core, id); });
}

}  // namespace pellakin::chat
