#include "engine/src/dispatch/queued_edit_commands.hpp"

#include "engine/src/chat/queued_edits.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/run/task_reply.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> update_queued_command(const CommandContext& ctx, const Json& args) {
  auto id = command_arg_i64(args, "update_queued", "task_id");
  if (!id) return std::unexpected(id.error());
  auto content = command_arg_string(args, "update_queued", "content");
  if (!content) return std::unexpected(content.error());
  core::CorePtr core = ctx.core;
  return BlockingJob([core, task_id = *id, text = std::move(*content)]() -> CommandReply {
    return run::reply_task(chat::update_queued_task(*core, task_id, text));
  });
}

Result<BlockingJob> react_message_command(const CommandContext& ctx, const Json& args) {
  auto id = command_arg_i64(args, "react_message", "message_id");
  if (!id) return std::unexpected(id.error());
  auto emoji = command_arg_opt_string(args, "react_message", "emoji");
  if (!emoji) return std::unexpected(emoji.error());
  core::CorePtr core = ctx.core;
  return BlockingJob([core, message_id = *id, choice = std::move(*emoji)]() -> CommandReply {
    auto message = chat::react_to_message(*core, message_id, choice ? std::optional<std::string_view>(*choice) : std::nullopt);
    if (!message) return std::unexpected(message.error());
    return json::write(chat::write_message_json(*message));
  });
}

}  // namespace pellakin::dispatch
