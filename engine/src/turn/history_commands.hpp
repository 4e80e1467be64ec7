#pragma once
// Paging through a chat: `list_tasks` and `list_messages`.
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::turn {

Result<dispatch::BlockingJob> list_tasks_command(const dispatch::CommandContext& ctx, dispatch::AgentPageRequest r);
Result<dispatch::BlockingJob> list_messages_command(const dispatch::CommandContext& ctx, dispatch::AgentPageRequest r);

}  // namespace pellakin::turn
