#pragma once
// The definitions (`name`, `description`, `inputSchema`) of the engine's own tools that the
// bridge lists. The texts are the only instructions the agent program gets with the tools, so
// their numbers match the limits the engine enforces. Every object is written with sorted keys
// (json::write_sorted); the builders fill them in documentation order.
#include <nlohmann/json_fwd.hpp>
#include <initializer_list>
#include <string_view>

#include "base/json/json.hpp"
#include "engine/src/mcp/tool_calls.hpp"

namespace pellakin::mcp {

struct ToolProp {
  const char* name;
  const char* type;
  const char* description;  // nullptr: the property has none
};

// {name, description, inputSchema: {type "object", properties, required (only when some
// property is required), additionalProperties false}}.
Json tool_definition(const char* name, const char* description, std::initializer_list<ToolProp> props,
                     std::initializer_list<const char*> required = {});

// The memory tools, then the question, follow-up and wait tools, then by option `approve`, the
// team tools, the channel tools and the computer tools: 11 to 32 definitions.
Json core_tool_defs(const ToolOptions& options);
// memory_search, memory_add, memory_update, memory_forget.
Json memory_tool_defs();
// list_agents, send_message, send_file, create_agent.
Json team_tool_defs();
// The fourteen computer tools, each with `_meta` {"anthropic/alwaysLoad": true}.
Json computer_tool_defs();
// spawn_threads, integrate, swarm_status.
Json swarm_tool_defs();
// `mode` "single": goal_note, goal_status; "batch": the six goal tools; anything else: none.
Json goal_tool_defs(std::string_view mode);

}  // namespace pellakin::mcp
