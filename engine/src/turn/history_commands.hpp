#pragma once
// Paging through a chat: `list_tasks` and `list_messages`.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> list_tasks_command(const CommandContext& ctx, const Args& a);
Result<BlockingJob> list_messages_command(const CommandContext& ctx, const Args& a);

}  // namespace pellakin::dispatch
