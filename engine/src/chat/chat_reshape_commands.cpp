#include "engine/src/chat/chat_reshape_commands.hpp"

#include "engine/src/chat/attachment_save.hpp"
#include "engine/src/chat/branch_thread.hpp"
#include "engine/src/chat/message_delete.hpp"
#include "engine/src/chat/run_as_thread.hpp"
#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> run_as_thread_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto task_id = a.i64("task_id");
  return dispatch::BlockingJob([core = ctx.core, id = task_id]() -> dispatch::CommandReply {
    return chat::take_thread_reply(chat::run_task_as_thread(*core, id));
  });
}

Result<dispatch::BlockingJob> delete_message_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto message_id = a.i64("message_id");
  return dispatch::BlockingJob([core = ctx.core, id = message_id]() -> dispatch::CommandReply {
    return dispatch::take_unit_reply(chat::delete_message(*core, id));
  });
}

rt::Task<dispatch::CommandReply> branch_thread_command(dispatch::CommandContext ctx, dispatch::Args a) {
  auto agent_id = a.text("agent_id");
  auto thread_id = a.opt_i64("thread_id");
  auto message_id = a.i64("message_id");
  auto branch_job = rt::run_blocking([&]() -> dispatch::CommandReply {
    return chat::take_thread_reply(chat::branch_thread(*ctx.core, agent_id, thread_id, message_id));
  });
  co_return co_await std::move(branch_job);
}

rt::Task<dispatch::CommandReply> save_attachment_command(dispatch::CommandContext ctx, dispatch::Args a) {
  auto id = a.i64("id");
  auto save_job = rt::run_blocking([&]() -> dispatch::CommandReply {
    return dispatch::take_text_reply(chat::save_attachment(*ctx.core, id));
  });
  co_return co_await std::move(save_job);
}

}  // namespace pellakin::chat
