#include "engine/src/dispatch/chat_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/chat/attachment_commands.hpp"
#include "engine/src/chat/chat_reads.hpp"
#include "engine/src/chat/task_extras.hpp"
#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/coding_git/terminals.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> create_thread_command(const CommandContext& ctx, const Json& args) {
  auto agent_id = command_arg_string(args, "create_thread", "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  auto title = command_arg_opt_string(args, "create_thread", "title");
  if (!title) return std::unexpected(title.error());
  return BlockingJob([core = ctx.core, agent_id = std::move(*agent_id), title = std::move(*title)]() -> CommandReply {
    return chat::take_thread_reply(chat::create_thread(*core, agent_id, title));
  });
}

Result<BlockingJob> list_threads_command(const CommandContext& ctx, const Json& args) {
  auto agent_id = command_arg_string(args, "list_threads", "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  auto include_archived = arg_opt_bool(args, "list_threads", "include_archived");
  if (!include_archived) return std::unexpected(include_archived.error());
  return BlockingJob(
      [core = ctx.core, agent_id = std::move(*agent_id), all = include_archived->value_or(false)]() -> CommandReply {
        return chat::list_threads(*core, agent_id, all);
      });
}

Result<BlockingJob> rename_thread_command(const CommandContext& ctx, const Json& args) {
  auto id = command_arg_i64(args, "rename_thread", "id");
  if (!id) return std::unexpected(id.error());
  auto title = command_arg_string(args, "rename_thread", "title");
  if (!title) return std::unexpected(title.error());
  return BlockingJob([core = ctx.core, id = *id, title = std::move(*title)]() -> CommandReply {
    return chat::take_thread_reply(chat::rename_thread(*core, id, title));
  });
}

Result<BlockingJob> archive_thread_command(const CommandContext& ctx, const Json& args) {
  auto id = command_arg_i64(args, "archive_thread", "id");
  if (!id) return std::unexpected(id.error());
  auto archived = command_arg_bool(args, "archive_thread", "archived");
  if (!archived) return std::unexpected(archived.error());
  return BlockingJob([core = ctx.core, id = *id, archived = *archived]() -> CommandReply {
    return chat::take_thread_reply(chat::archive_thread(*core, id, archived));
  });
}

Result<BlockingJob> delete_thread_command(const CommandContext& ctx, const Json& args) {
  auto id = command_arg_i64(args, "delete_thread", "id");
  if (!id) return std::unexpected(id.error());
  return BlockingJob([core = ctx.core, id = *id]() -> CommandReply {
    auto deleted = chat::delete_thread(*core, id);
    // The chat's shells go with it; the exit watchers still report their ends.
    if (deleted) coding_git::stop_thread_terminals(id);
    return take_unit_reply(deleted);
  });
}

rt::Task<CommandReply> stage_attachment_command(CommandContext ctx, Json args) {
  constexpr std::string_view kName = "stage_attachment";
  auto agent_id = command_arg_string(args, kName, "agent_id");
  if (!agent_id) co_return std::unexpected(agent_id.error());
  auto name = command_arg_string(args, kName, "name");
  if (!name) co_return std::unexpected(name.error());
  auto mime = command_arg_opt_string(args, kName, "mime");
  if (!mime) co_return std::unexpected(mime.error());
  auto data = command_arg_string(args, kName, "data_base64");
  if (!data) co_return std::unexpected(data.error());
  args = Json();  // the upload is large; keep one copy
  auto job = rt::run_blocking([&]() -> CommandReply {
    auto staged = chat::stage_attachment(*ctx.core, *agent_id, *name, *mime, *data);
    if (!staged) return std::unexpected(staged.error());
    return json::write(chat::attachment_json(*staged));
  });
  co_return co_await std::move(job);
}

rt::Task<CommandReply> get_attachment_command(CommandContext ctx, Json args) {
  auto id = command_arg_i64(args, "get_attachment", "id");
  if (!id) co_return std::unexpected(id.error());
  auto agent_id = command_arg_string(args, "get_attachment", "agent_id");
  if (!agent_id) co_return std::unexpected(agent_id.error());
  auto job = rt::run_blocking([&]() -> CommandReply {
    auto data = chat::get_attachment(*ctx.core, *id, *agent_id);
    if (!data) return std::unexpected(data.error());
    Json reply = Json::object();
    reply["mime"] = data->mime;
    reply["dataBase64"] = std::move(data->data_base64);
    return json::write(reply);
  });
  co_return co_await std::move(job);
}

Result<BlockingJob> delete_attachment_command(const CommandContext& ctx, const Json& args) {
  auto id = command_arg_i64(args, "delete_attachment", "id");
  if (!id) return std::unexpected(id.error());
  return BlockingJob([core = ctx.core, id = *id]() -> CommandReply {
    return take_unit_reply(chat::delete_attachment(*core, id));
  });
}

Result<BlockingJob> list_chat_reads_command(const CommandContext& ctx, const Json& args) {
  auto agent_id = command_arg_opt_string(args, "list_chat_reads", "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  return BlockingJob([core = ctx.core, agent_id = std::move(*agent_id)]() -> CommandReply {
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

Result<BlockingJob> mark_command(const CommandContext& ctx, const Json& args, std::string_view name, MarkBody body) {
  auto agent_id = command_arg_string(args, name, "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  auto thread_id = arg_opt_int(args, name, "thread_id");
  if (!thread_id) return std::unexpected(thread_id.error());
  auto message_id = arg_opt_int(args, name, "message_id");
  if (!message_id) return std::unexpected(message_id.error());
  return BlockingJob([core = ctx.core, agent_id = std::move(*agent_id), thread_id = *thread_id,
                      message_id = *message_id, body]() -> CommandReply {
    auto read = body(*core, agent_id, thread_id, message_id);
    if (!read) return std::unexpected(read.error());
    return json::write(chat::chat_read_json(*read));
  });
}

}  // namespace

Result<BlockingJob> mark_chat_read_command(const CommandContext& ctx, const Json& args) {
  return mark_command(ctx, args, "mark_chat_read", chat::mark_chat_read);
}

Result<BlockingJob> mark_chat_unread_command(const CommandContext& ctx, const Json& args) {
  return mark_command(ctx, args, "mark_chat_unread", chat::mark_chat_unread);
}

Result<BlockingJob> get_todos_command(const CommandContext& ctx, const Json& args) {
  auto task_id = command_arg_i64(args, "get_todos", "task_id");
  if (!task_id) return std::unexpected(task_id.error());
  return BlockingJob([core = ctx.core, id = *task_id]() -> CommandReply { return chat::get_todos(*core, id); });
}

Result<BlockingJob> list_subagents_command(const CommandContext& ctx, const Json& args) {
  auto task_id = command_arg_i64(args, "list_subagents", "task_id");
  if (!task_id) return std::unexpected(task_id.error());
  return BlockingJob([core = ctx.core, id = *task_id]() -> CommandReply { return chat::list_subagents(*core, id); });
}

}  // namespace pellakin::dispatch
