#include "engine/src/automation/webhook_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/automation/public_webhook_status.hpp"
#include "engine/src/automation/webhooks.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::automation {

Result<dispatch::BlockingJob> list_webhooks_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() -> dispatch::CommandReply { return list_webhooks(*core); });
}

Result<dispatch::BlockingJob> create_webhook_command(const dispatch::CommandContext& ctx, NewWebhook r) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r)]() -> dispatch::CommandReply {
    return create_webhook(*core, r.name, r.target, r.secret);
  });
}

Result<dispatch::BlockingJob> delete_webhook_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return dispatch::BlockingJob([core = ctx.core, id = r.id]() -> dispatch::CommandReply {
    return dispatch::take_unit_reply(delete_webhook(*core, id));
  });
}

Result<dispatch::BlockingJob> public_webhook_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core, server = ctx.server]() -> dispatch::CommandReply {
    return public_webhook_status(*core, server.get());
  });
}

}  // namespace pellakin::automation
