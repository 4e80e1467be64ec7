#include "engine/src/memory/memory_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::memory {

using dispatch::BlockingJob;
using dispatch::CommandReply;

Json memory_json(const MemoryRow& row) {
  Json o = Json::object();
  o["id"] = row.id;
  o["agentId"] = row.agent_id;
  o["text"] = row.text;
  o["inclusion"] = row.inclusion;
  o["origin"] = row.origin;
  o["createdAt"] = row.created_at;
  o["updatedAt"] = row.updated_at;
  return o;
}

CommandReply memory_reply(const Result<MemoryRow>& row) {
  if (!row) return std::unexpected(row.error());
  return json::write(memory_json(*row));
}

Result<BlockingJob> list_memories_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto agent = dispatch::command_arg_string(args, "list_memories", "agent_id");
  if (!agent) return std::unexpected(agent.error());
  return BlockingJob([core = ctx.core, agent = std::move(*agent)]() -> CommandReply {
    auto rows = list_agent_memories(*core, agent);
    if (!rows) return std::unexpected(rows.error());
    Json list = Json::array();
    for (const auto& row : *rows) list.push_back(memory_json(row));
    return json::write(list);
  });
}

Result<BlockingJob> add_memory_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto agent = dispatch::command_arg_string(args, "add_memory", "agent_id");
  if (!agent) return std::unexpected(agent.error());
  auto text = dispatch::command_arg_string(args, "add_memory", "text");
  if (!text) return std::unexpected(text.error());
  auto inclusion = dispatch::command_arg_opt_string(args, "add_memory", "inclusion");
  if (!inclusion) return std::unexpected(inclusion.error());
  return BlockingJob([core = ctx.core, agent = std::move(*agent), text = std::move(*text),
                      inclusion = inclusion->value_or("essential")]() -> CommandReply {
    return memory_reply(add_memory_checked(*core, agent, text, inclusion, "manual"));
  });
}

Result<BlockingJob> update_memory_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_i64(args, "update_memory", "id");
  if (!id) return std::unexpected(id.error());
  auto text = dispatch::command_arg_opt_string(args, "update_memory", "text");
  if (!text) return std::unexpected(text.error());
  auto inclusion = dispatch::command_arg_opt_string(args, "update_memory", "inclusion");
  if (!inclusion) return std::unexpected(inclusion.error());
  return BlockingJob(
      [core = ctx.core, id = *id, text = std::move(*text), inclusion = std::move(*inclusion)]() -> CommandReply {
        std::optional<std::string_view> new_text, new_inclusion;
        if (text) new_text = *text;
        if (inclusion) new_inclusion = *inclusion;
        return memory_reply(update_memory_row(*core, id, new_text, new_inclusion));
      });
}

Result<BlockingJob> delete_memory_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_i64(args, "delete_memory", "id");
  if (!id) return std::unexpected(id.error());
  return BlockingJob([core = ctx.core, id = *id]() -> CommandReply {
    return dispatch::take_unit_reply(memory_delete_tombstone(*core, id));
  });
}

}  // namespace pellakin::memory
