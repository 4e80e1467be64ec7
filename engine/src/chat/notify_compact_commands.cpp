#include "engine/src/chat/notify_compact_commands.hpp"

#include "engine/src/chat/compact_context.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/desktop_notification.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/run/task_reply.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> notify_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto title = a.text("title");
  auto body = a.text("body");
  auto agent_id = a.opt_text("agent_id");
  auto kind = a.opt_text("kind");
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, title = std::move(title), body = std::move(body), agent = std::move(agent_id),
                                kind = std::move(kind)]() -> dispatch::CommandReply {
    auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    core::notify_macos(*core, view(agent), view(kind), title, body);
    return dispatch::unit_json();
  });
}

Result<dispatch::BlockingJob> compact_agent_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto id = a.text("id");
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, agent_id = std::move(id)]() -> dispatch::CommandReply {
    return run::reply_task(chat::compact_agent_context(*core, agent_id));
  });
}

}  // namespace pellakin::chat
