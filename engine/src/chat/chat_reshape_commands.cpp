#include "engine/src/chat/chat_reshape_commands.hpp"

#include "engine/src/chat/attachment_save.hpp"
#include "engine/src/chat/branch_thread.hpp"
#include "engine/src/chat/message_delete.hpp"
#include "engine/src/chat/run_as_thread.hpp"
#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> run_as_thread_command(const dispatch::CommandContext& ctx, dispatch::TaskRequest r) {
  return dispatch::BlockingJob([core = ctx.core, id = r.task_id]() -> dispatch::CommandReply {
    return chat::take_thread_reply(chat::run_task_as_thread(*core, id));
  });
}

Result<dispatch::BlockingJob> delete_message_command(const dispatch::CommandContext& ctx, MessageRef r) {
  return dispatch::BlockingJob([core = ctx.core, id = r.message_id]() -> dispatch::CommandReply {
    return dispatch::take_unit_reply(chat::delete_message(*core, id));
  });
}

rt::Task<dispatch::CommandReply> branch_thread_command(dispatch::CommandContext ctx, BranchPoint r) {
  auto branch_job = rt::run_blocking([&]() -> dispatch::CommandReply {
    return chat::take_thread_reply(chat::branch_thread(*ctx.core, r.agent_id, r.thread_id, r.message_id));
  });
  co_return co_await std::move(branch_job);
}

rt::Task<dispatch::CommandReply> save_attachment_command(dispatch::CommandContext ctx, dispatch::IdRequest r) {
  auto save_job = rt::run_blocking([&]() -> dispatch::CommandReply {
    return dispatch::take_text_reply(chat::save_attachment(*ctx.core, r.id));
  });
  co_return co_await std::move(save_job);
}

}  // namespace pellakin::chat
