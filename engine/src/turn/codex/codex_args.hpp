#pragma once
// The argument list of one codex turn, and the agent's outside MCP servers as "-c" overrides
// whose header secrets travel in the child's environment, never in an argument; a walled run's
// HTTP servers as the engine's bridge.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/turn/launch/mcp_session.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::turn {

inline constexpr std::string_view kCodexMcpVarPrefix = "PELLAKIN_MCP_";

struct CodexArgs {
  std::vector<std::string> args;
  // Variable name and value, set on the child before the arguments.
  std::vector<std::pair<std::string, std::string>> secret_env;
};

// `engine_walled`: the run starts inside a local agent's walls, which then stand for codex's own
// sandbox ("danger-full-access"); access "readonly" and "full" keep their own flags. `bridge`:
// the servers codex reaches through the engine, each a stdio entry under the server's own name.
CodexArgs codex_cli_args(const agent::Agent& agent, const TurnRequest& turn, const std::string& prompt,
                         const std::optional<std::string>& system_prompt,
                         const std::vector<mcp::McpServer>& codex_servers, bool engine_walled = false,
                         const std::optional<OutsideBridge>& bridge = std::nullopt);

}  // namespace pellakin::turn
