#pragma once
// A server the user saves at a port of this computer that a sandboxed run already holds: that
// run's walls, made before the save, do not keep it off the port, so the user is told.
#include <optional>
#include <string>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::mcp {

// The sentence naming the agents whose walled runs under `data_folder` hold the port of the
// saved server's address now (sandbox::port_held_notice), or nothing. The caller holds the lock.
std::optional<std::string> held_port_notice(sqlite::Database& db, const std::string& data_folder, const McpServer& server);

}  // namespace pellakin::mcp
