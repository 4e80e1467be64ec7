#pragma once
// The engine commands that manage webhooks and report the public listener.
#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::automation {

Result<dispatch::BlockingJob> list_webhooks_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> create_webhook_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> delete_webhook_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);
Result<dispatch::BlockingJob> public_webhook_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

}  // namespace pellakin::automation
