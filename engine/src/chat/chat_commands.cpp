#include "engine/src/chat/chat_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/chat/attachment_commands.hpp"
#include "engine/src/chat/chat_reads.hpp"
#include "engine/src/chat/task_extras.hpp"
#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/coding_git/terminals.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> create_thread_command(const CommandContext& ctx, const Args& a) {
  return BlockingJob([core = ctx.core, agent_id = a.text("agent_id"), title = a.opt_text("title")]() -> CommandReply {
    return chat::take_thread_reply(chat::create_thread(*core, agent_id, title));
  });
}

Result<BlockingJob> list_threads_command(const CommandContext& ctx, const Args& a) {
  return BlockingJob([core = ctx.core, agent_id = a.text("agent_id"),
                      all = a.opt_flag("include_archived").value_or(false)]() -> CommandReply {
    return chat::list_threads(*core, agent_id, all);
  });
}

Result<BlockingJob> rename_thread_command(const CommandContext& ctx, const Args& a) {
  return BlockingJob([core = ctx.core, id = a.i64("id"), title = a.text("title")]() -> CommandReply {
    return chat::take_thread_reply(chat::rename_thread(*core, id, title));
  });
}

Result<BlockingJob> archive_thread_command(const CommandContext& ctx, const Args& a) {
  return BlockingJob([core = ctx.core, id = a.i64("id"), archived = a.flag("archived")]() -> CommandReply {
    return chat::take_thread_reply(chat::archive_thread(*core, id, archived));
  });
}

Result<BlockingJob> delete_thread_command(const CommandContext& ctx, const Args& a) {
  return BlockingJob([core = ctx.core, id = a.i64("id")]() -> CommandReply {
    auto deleted = chat::delete_thread(*core, id);
    // The chat's shells go with it; the exit watchers still report their ends.
    if (deleted) coding_git::stop_thread_terminals(id);
    return take_unit_reply(deleted);
  });
}

rt::Task<CommandReply> stage_attachment_command(CommandContext ctx, Args args) {
  std::string agent_id, name, data;
  std::optional<std::string> mime;
  {
    // The upload is large: the arguments go once it is read, leaving one copy.
    Args a = std::move(args);
    agent_id = a.text("agent_id");
    name = a.text("name");
    mime = a.opt_text("mime");
    data = a.text("data_base64");
  }
  auto job = rt::run_blocking([&]() -> CommandReply {
    auto staged = chat::stage_attachment(*ctx.core, agent_id, name, mime, data);
    if (!staged) return std::unexpected(staged.error());
    return json::write(chat::attachment_json(*staged));
  });
  co_return co_await std::move(job);
}

rt::Task<CommandReply> get_attachment_command(CommandContext ctx, Args a) {
  auto id = a.i64("id");
  auto agent_id = a.text("agent_id");
  auto job = rt::run_blocking([&]() -> CommandReply {
    auto data = chat::get_attachment(*ctx.core, id, agent_id);
    if (!data) return std::unexpected(data.error());
    Json reply = Json::object();
    reply["mime"] = data->mime;
    reply["dataBase64"] = std::move(data->data_base64);
    return json::write(reply);
  });
  co_return co_await std::move(job);
}

Result<BlockingJob> delete_attachment_command(const CommandContext& ctx, const Args& a) {
  return BlockingJob([core = ctx.core, id = a.i64("id")]() -> CommandReply {
    return take_unit_reply(chat::delete_attachment(*core, id));
  });
}

Result<BlockingJob> list_chat_reads_command(const CommandContext& ctx, const Args& a) {
  return BlockingJob([core = ctx.core, agent_id = a.opt_text("agent_id")]() -> CommandReply {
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

Result<BlockingJob> mark_command(const CommandContext& ctx, const Args& a, MarkBody body) {
  return BlockingJob([core = ctx.core, agent_id = a.text("agent_id"), thread_id = a.opt_i64("thread_id"),
                      message_id = a.opt_i64("message_id"), body]() -> CommandReply {
    auto read = body(*core, agent_id, thread_id, message_id);
    if (!read) return std::unexpected(read.error());
    return json::write(chat::chat_read_json(*read));
  });
}

}  // namespace

Result<BlockingJob> mark_chat_read_command(const CommandContext& ctx, const Args& a) {
  return mark_command(ctx, a, chat::mark_chat_read);
}

Result<BlockingJob> mark_chat_unread_command(const CommandContext& ctx, const Args& a) {
  return mark_command(ctx, a, chat::mark_chat_unread);
}

Result<BlockingJob> get_todos_command(const CommandContext& ctx, const Args& a) {
  return BlockingJob([core = ctx.core, id = a.i64("task_id")]() -> CommandReply { return chat::get_todos(*core, id); });
}

Result<BlockingJob> list_subagents_command(const CommandContext& ctx, const Args& a) {
  return BlockingJob(
      [core = ctx.core, id = a.i64("task_id")]() -> CommandReply { return chat::list_subagents(*core, id); });
}

}  // namespace pellakin::dispatch
