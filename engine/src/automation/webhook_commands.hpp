#pragma once
// The engine commands that manage webhooks and report the public listener.
#include "base/core/result.hpp"
#include "engine/src/automation/webhooks.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::automation {

Result<dispatch::BlockingJob> list_webhooks_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
// `secret`: the signing secret deliveries must show, when there is one.
struct NewWebhook {
  std::string name;
  WebhookTarget target;
  std::optional<std::string> secret;
};
inline constexpr auto create_webhook_args = dispatch::arg_fields<NewWebhook>({
    dispatch::arg<&NewWebhook::name>("name", dispatch::TextUse::system),
    dispatch::record_arg<&NewWebhook::target, read_webhook_target>("target"),
    dispatch::arg<&NewWebhook::secret>("secret"),
});
Result<dispatch::BlockingJob> create_webhook_command(const dispatch::CommandContext& ctx, NewWebhook r);
Result<dispatch::BlockingJob> delete_webhook_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);
Result<dispatch::BlockingJob> public_webhook_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

}  // namespace pellakin::automation
