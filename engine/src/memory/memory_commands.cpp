#include "engine/src/memory/memory_commands.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::memory {

using dispatch::BlockingJob;
using dispatch::CommandReply;

namespace {

constexpr record::Field<MemoryRow> memory_fields[] = {
    {"id", &MemoryRow::id},
    {"agentId", &MemoryRow::agent_id},
    {"text", &MemoryRow::text},
    {"inclusion", &MemoryRow::inclusion},
    {"origin", &MemoryRow::origin},
    {"createdAt", &MemoryRow::created_at},
    {"updatedAt", &MemoryRow::updated_at},
};

}  // namespace

Json memory_json(const MemoryRow& row) { return record::to_json<MemoryRow>(row, memory_fields); }

CommandReply memory_reply(const Result<MemoryRow>& row) {
  if (!row) return std::unexpected(row.error());
  return json::write(memory_json(*row));
}

Result<BlockingJob> list_memories_command(const dispatch::CommandContext& ctx, dispatch::AgentRequest r) {
  return BlockingJob([core = ctx.core, agent = std::move(r.agent_id)]() -> CommandReply {
    auto rows = list_agent_memories(*core, agent);
    if (!rows) return std::unexpected(rows.error());
    Json list = Json::array();
    for (const auto& row : *rows) list.push_back(memory_json(row));
    return json::write(list);
  });
}

Result<BlockingJob> add_memory_command(const dispatch::CommandContext& ctx, AddMemoryRequest r) {
  return BlockingJob([core = ctx.core, agent = std::move(r.agent_id), text = std::move(r.text),
                      inclusion = r.inclusion.value_or("essential")]() -> CommandReply {
    return memory_reply(add_memory_checked(*core, agent, text, inclusion, "manual"));
  });
}

Result<BlockingJob> update_memory_command(const dispatch::CommandContext& ctx, UpdateMemoryRequest r) {
  return BlockingJob(
      [core = ctx.core, id = r.id, text = std::move(r.text), inclusion = std::move(r.inclusion)]() -> CommandReply {
        std::optional<std::string_view> new_text, new_inclusion;
        if (text) new_text = *text;
        if (inclusion) new_inclusion = *inclusion;
        return memory_reply(update_memory_row(*core, id, new_text, new_inclusion));
      });
}

Result<BlockingJob> delete_memory_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return BlockingJob([core = ctx.core, id = r.id]() -> CommandReply {
    return dispatch::take_unit_reply(memory_delete_tombstone(*core, id));
  });
}

}  // namespace pellakin::memory
