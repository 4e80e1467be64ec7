#pragma once
// The owner's memory commands: list, add, change and delete any agent's memories by id. No
// rate limit applies to them; they send no event.
#include <string>
#include <vector>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/memory/memory_rows.hpp"

namespace pellakin::memory {

// {id, agentId, text, inclusion, origin, createdAt, updatedAt}, in that order.
Json memory_json(const MemoryRow& row);
dispatch::CommandReply memory_reply(const Result<MemoryRow>& row);

Result<dispatch::BlockingJob> list_memories_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> add_memory_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> update_memory_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> delete_memory_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::memory
