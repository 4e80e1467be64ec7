#include "engine/src/dispatch/chat_reshape_commands.hpp"

#include "engine/src/chat/attachment_save.hpp"
#include "engine/src/chat/branch_thread.hpp"
#include "engine/src/chat/message_delete.hpp"
#include "engine/src/chat/run_as_thread.hpp"
#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> run_as_thread_command(const CommandContext& ctx, const Json& args) {
  auto task_id = command_arg_i64(args, "run_as_thread", "task_id");
  if (!task_id) return std::unexpected(task_id.error());
  return BlockingJob([core = ctx.core, id = *task_id]() -> CommandReply {
    return chat::take_thread_reply(chat::run_task_as_thread(*core, id));
  });
}

Result<BlockingJob> delete_message_command(const CommandContext& ctx, const Json& args) {
  auto message_id = command_arg_i64(args, "delete_message", "message_id");
  if (!message_id) return std::unexpected(message_id.error());
  return BlockingJob([core = ctx.core, id = *message_id]() -> CommandReply {
    return take_unit_reply(chat::delete_message(*core, id));
  });
}

rt::Task<CommandReply> branch_thread_command(CommandContext ctx, Json args) {
  constexpr std::string_view kName = "branch_thread";
  auto agent_id = command_arg_string(args, kName, "agent_id");
  if (!agent_id) co_return std::unexpected(agent_id.error());
  auto thread_id = arg_opt_int(args, kName, "thread_id");
  if (!thread_id) co_return std::unexpected(thread_id.error());
  auto message_id = command_arg_i64(args, kName, "message_id");
  if (!message_id) co_return std::unexpected(message_id.error());
  auto branch_job = rt::run_blocking([&]() -> CommandReply {
    return chat::take_thread_reply(chat::branch_thread(*ctx.core, *agent_id, *thread_id, *message_id));
  });
  co_return co_await std::move(branch_job);
}

rt::Task<CommandReply> save_attachment_command(CommandContext ctx, Json args) {
  auto id = command_arg_i64(args, "save_attachment", "id");
  if (!id) co_return std::unexpected(id.error());
  auto save_job = rt::run_blocking([&]() -> CommandReply {
    return take_text_reply(chat::save_attachment(*ctx.core, *id));
  });
  co_return co_await std::move(save_job);
}

}  // namespace pellakin::dispatch
