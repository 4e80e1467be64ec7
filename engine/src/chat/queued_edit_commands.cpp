#include "engine/src/chat/queued_edit_commands.hpp"

#include "engine/src/chat/queued_edits.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/run/task_reply.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> update_queued_command(const dispatch::CommandContext& ctx, dispatch::IdTextRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, r = std::move(r)]() -> dispatch::CommandReply {
    return run::reply_task(chat::update_queued_task(*core, r.id, r.text));
  });
}

Result<dispatch::BlockingJob> react_message_command(const dispatch::CommandContext& ctx, Reaction r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, r = std::move(r)]() -> dispatch::CommandReply {
    auto message =
        chat::react_to_message(*core, r.message_id, r.emoji ? std::optional<std::string_view>(*r.emoji) : std::nullopt);
    if (!message) return std::unexpected(message.error());
    return json::write(chat::write_message_json(*message));
  });
}

}  // namespace pellakin::chat
