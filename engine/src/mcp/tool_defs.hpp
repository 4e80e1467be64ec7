#pragma once
// The definitions (`name`, `description`, `inputSchema`) of the engine's own tools that the
// bridge lists. For now the base set holds the tools the engine already answers over ipc.sock;
// the swarm and goal groups are empty until their handlers exist.
#include <nlohmann/json_fwd.hpp>
#include <initializer_list>
#include <string_view>

#include "base/json/json.hpp"
#include "engine/src/mcp/tool_calls.hpp"

namespace pellakin::mcp {

struct ToolProp {
  const char* name;
  const char* type;
  const char* description;
};

// {name, description, inputSchema: {type "object", properties, required (when any),
// additionalProperties false}}.
Json tool_definition(const char* name, const char* description, std::initializer_list<ToolProp> props,
                     std::initializer_list<const char*> required = {});

Json core_tool_defs(const ToolOptions& options);
Json swarm_tool_defs();
// `mode` is "single" or "batch".
Json goal_tool_defs(std::string_view mode);

}  // namespace pellakin::mcp
