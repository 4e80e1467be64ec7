#pragma once
// The owner's memory commands: list, add, change and delete any agent's memories by id. No
// rate limit applies to them; they send no event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/memory/memory_rows.hpp"

namespace pellakin::memory {

// {id, agentId, text, inclusion, origin, createdAt, updatedAt}, in that order.
Json memory_json(const MemoryRow& row);
dispatch::CommandReply memory_reply(const Result<MemoryRow>& row);

Result<dispatch::BlockingJob> list_memories_command(const dispatch::CommandContext& ctx, dispatch::AgentRequest r);

struct AddMemoryRequest {
  std::string agent_id;
  std::string text;
  std::optional<std::string> inclusion;
};
inline constexpr auto add_memory_args = dispatch::arg_fields<AddMemoryRequest>({
    dispatch::arg<&AddMemoryRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&AddMemoryRequest::text>("text"),
    dispatch::arg<&AddMemoryRequest::inclusion>("inclusion"),
});
Result<dispatch::BlockingJob> add_memory_command(const dispatch::CommandContext& ctx, AddMemoryRequest r);

struct UpdateMemoryRequest {
  int64_t id = 0;
  std::optional<std::string> text;
  std::optional<std::string> inclusion;
};
inline constexpr auto update_memory_args = dispatch::arg_fields<UpdateMemoryRequest>({
    dispatch::arg<&UpdateMemoryRequest::id>("id"),
    dispatch::arg<&UpdateMemoryRequest::text>("text"),
    dispatch::arg<&UpdateMemoryRequest::inclusion>("inclusion"),
});
Result<dispatch::BlockingJob> update_memory_command(const dispatch::CommandContext& ctx, UpdateMemoryRequest r);
Result<dispatch::BlockingJob> delete_memory_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

}  // namespace pellakin::memory
