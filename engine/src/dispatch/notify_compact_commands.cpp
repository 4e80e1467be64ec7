#include "engine/src/dispatch/notify_compact_commands.hpp"

#include "engine/src/chat/compact_context.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/desktop_notification.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/run/task_reply.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> notify_command(const CommandContext& ctx, const Json& args) {
  auto title = command_arg_string(args, "notify", "title");
  if (!title) return std::unexpected(title.error());
  auto body = command_arg_string(args, "notify", "body");
  if (!body) return std::unexpected(body.error());
  auto agent_id = command_arg_opt_string(args, "notify", "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  auto kind = command_arg_opt_string(args, "notify", "kind");
  if (!kind) return std::unexpected(kind.error());
  core::CorePtr core = ctx.core;
  return BlockingJob([core, title = std::move(*title), body = std::move(*body), agent = std::move(*agent_id),
                      kind = std::move(*kind)]() -> CommandReply {
    auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    core::notify_macos(*core, view(agent), view(kind), title, body);
    return unit_json();
  });
}

Result<BlockingJob> compact_agent_command(const CommandContext& ctx, const Json& args) {
  auto id = command_arg_string(args, "compact_agent", "id");
  if (!id) return std::unexpected(id.error());
  core::CorePtr core = ctx.core;
  return BlockingJob([core, agent_id = std::move(*id)]() -> CommandReply {
    return run::reply_task(chat::compact_agent_context(*core, agent_id));
  });
}

}  // namespace pellakin::dispatch
