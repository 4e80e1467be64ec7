#include "engine/src/chat/chat_reshape_commands.hpp"

#include "engine/src/chat/attachment_save.hpp"
#include "engine/src/chat/branch_thread.hpp"
#include "engine/src/chat/message_delete.hpp"
#include "engine/src/chat/run_as_thread.hpp"
#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> run_as_thread_command(const CommandContext& ctx, const Args& a) {
  auto task_id = a.i64("task_id");
  return BlockingJob([core = ctx.core, id = task_id]() -> CommandReply {
    return chat::take_thread_reply(chat::run_task_as_thread(*core, id));
  });
}

Result<BlockingJob> delete_message_command(const CommandContext& ctx, const Args& a) {
  auto message_id = a.i64("message_id");
  return BlockingJob([core = ctx.core, id = message_id]() -> CommandReply {
    return take_unit_reply(chat::delete_message(*core, id));
  });
}

rt::Task<CommandReply> branch_thread_command(CommandContext ctx, Args a) {
  auto agent_id = a.text("agent_id");
  auto thread_id = a.opt_i64("thread_id");
  auto message_id = a.i64("message_id");
  auto branch_job = rt::run_blocking([&]() -> CommandReply {
    return chat::take_thread_reply(chat::branch_thread(*ctx.core, agent_id, thread_id, message_id));
  });
  co_return co_await std::move(branch_job);
}

rt::Task<CommandReply> save_attachment_command(CommandContext ctx, Args a) {
  auto id = a.i64("id");
  auto save_job = rt::run_blocking([&]() -> CommandReply {
    return take_text_reply(chat::save_attachment(*ctx.core, id));
  });
  co_return co_await std::move(save_job);
}

}  // namespace pellakin::dispatch
