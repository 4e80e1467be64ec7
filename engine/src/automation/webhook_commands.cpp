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

Result<dispatch::BlockingJob> create_webhook_command(const dispatch::CommandContext& ctx, const Json& args) {
  constexpr std::string_view cmd = "create_webhook";
  auto name = dispatch::command_arg_string(args, cmd, "name");
  if (!name) return std::unexpected(name.error());
  auto target = dispatch::command_arg_record<WebhookTarget>(args, cmd, "target", read_webhook_target);
  if (!target) return std::unexpected(target.error());
  auto secret = dispatch::command_arg_opt_string(args, cmd, "secret");
  if (!secret) return std::unexpected(secret.error());
  return dispatch::BlockingJob(
      [core = ctx.core, name = std::move(*name), target = std::move(*target),
       secret = std::move(*secret)]() -> dispatch::CommandReply { return create_webhook(*core, name, target, secret); });
}

Result<dispatch::BlockingJob> delete_webhook_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_i64(args, "delete_webhook", "id");
  if (!id) return std::unexpected(id.error());
  return dispatch::BlockingJob([core = ctx.core, id = *id]() -> dispatch::CommandReply {
    return dispatch::take_unit_reply(delete_webhook(*core, id));
  });
}

Result<dispatch::BlockingJob> public_webhook_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core, server = ctx.server]() -> dispatch::CommandReply {
    return public_webhook_status(*core, server.get());
  });
}

}  // namespace pellakin::automation
