#pragma once
// The start of a user's stdio MCP server that holds keys, for a walled run: the engine starts it
// itself, in walls of its own made as the run's steps' (the run's roots writable, so the server
// does what it did inside the run's walls) but in its own process namespace, so that nothing of
// the run reads its environment or traces it, and over the host's home, not the run's layer.
#include <string>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/sandbox/check.hpp"

namespace pellakin::turn {

// The walls of `agent`'s steps in its workspace, with a layer of the home of the agent's servers'
// own in place of the agent's (removed with the agent): made once for all of a run's servers.
sandbox::CheckSandbox mcp_server_walls(core::Core& core, const agent::Agent& agent);

// The server's program in those walls, with its arguments and its environment, started in "/"
// with `search_path` less the folders the run may write; or why it is left out, as the end of a sentence: the walls cannot be made, or its
// program (its command as found on `search_path`, or the first argument that names a file, a
// script an interpreter runs) lies in a root the run writes, so a run could change what gets the
// keys.
Result<process::Command> walled_mcp_server_start(const sandbox::CheckSandbox& walls, const std::string& workspace,
                                                 const std::string& search_path, const mcp::McpServer& server);

}  // namespace pellakin::turn
