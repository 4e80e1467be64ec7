#include "engine/src/chat/queued_edit_commands.hpp"

#include "engine/src/chat/queued_edits.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/run/task_reply.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> update_queued_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto id = a.i64("task_id");
  auto content = a.text("content");
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, task_id = id, text = std::move(content)]() -> dispatch::CommandReply {
    return run::reply_task(chat::update_queued_task(*core, task_id, text));
  });
}

Result<dispatch::BlockingJob> react_message_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto id = a.i64("message_id");
  auto emoji = a.opt_text("emoji");
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, message_id = id, choice = std::move(emoji)]() -> dispatch::CommandReply {
    auto message = chat::react_to_message(*core, message_id, choice ? std::optional<std::string_view>(*choice) : std::nullopt);
    if (!message) return std::unexpected(message.error());
    return json::write(chat::write_message_json(*message));
  });
}

}  // namespace pellakin::chat
