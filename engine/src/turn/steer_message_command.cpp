#include "engine/src/turn/steer_message_command.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/chat/queue_message.hpp"
#include "engine/src/chat/steer_message.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::turn {

rt::Task<dispatch::CommandReply> steer_message_command(dispatch::CommandContext ctx, SteerMessageRequest r) {
  auto stored = chat::store_steer_message(*ctx.core, r.agent_id, r.content, r.thread_id);
  if (!stored) co_return std::unexpected(stored.error());
  if (stored->queued) {
    chat::announce_queued_task(*ctx.core, *stored->queued);
    co_return json::write(Json("queued"));
  }
  if (stored->running) {
    auto delivering = turn::deliver_steer(ctx.core, r.agent_id, rt::redact_secrets(r.content), *stored->running);
    if (co_await std::move(delivering)) co_return json::write(Json("steered"));
  }
  // The run ended before the text reached it; the message is stored already: the queued task
  // takes it over.
  auto queued = chat::queue_undelivered_steer(*ctx.core, r.agent_id, r.content, r.thread_id, stored->copy);
  if (!queued) co_return std::unexpected(queued.error());
  co_return json::write(Json("queued"));
}

}  // namespace pellakin::turn
