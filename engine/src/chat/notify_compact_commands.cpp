#include "engine/src/chat/notify_compact_commands.hpp"

#include "engine/src/chat/compact_context.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/desktop_notification.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/run/task_reply.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> notify_command(const dispatch::CommandContext& ctx, Notice r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, r = std::move(r)]() -> dispatch::CommandReply {
    auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    core::notify_macos(*core, view(r.agent_id), view(r.kind), r.title, r.body);
    return dispatch::unit_json();
  });
}

Result<dispatch::BlockingJob> compact_agent_command(const dispatch::CommandContext& ctx, dispatch::TextIdRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, agent_id = std::move(r.id)]() -> dispatch::CommandReply {
    return run::reply_task(chat::compact_agent_context(*core, agent_id));
  });
}

}  // namespace pellakin::chat
