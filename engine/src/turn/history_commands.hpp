#pragma once
// Paging through a chat: `list_tasks` and `list_messages`.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::turn {

Result<dispatch::BlockingJob> list_tasks_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> list_messages_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::turn
