#pragma once
// The agent's Composio tool-router session as one more MCP server of its runs, while the
// session fits the picked tools, Composio is on and the agent is a claude agent that may write.
#include <optional>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::mcp {

// Under the caller's database lock. The API key header is the vault reference, filled when the
// run's configuration is written.
std::optional<McpServer> composio_server_locked(sqlite::Database& db, std::string_view agent_id);

}  // namespace pellakin::mcp
