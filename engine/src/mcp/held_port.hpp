#pragma once
// A server the user saves at a port of this computer that a sandboxed run already holds: that
// run's walls, made before the save, do not keep it off the port, so the user is told. The same
// for each of the user's own servers the walls keep ports for: an MCP server, a custom
// endpoint, the decision service once its key is set.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::mcp {

// A server of the user's saved at `url`, by the engine's own command: the programs kept for a
// chat's next message ended where their walls, made before the save, leave its port open to them
// (a program a run left running there could take it while the server is down; the chat's next
// message starts walls that refuse it), then the sentence of held_port_notice for the runs that
// still hold the port.
std::optional<std::string> own_server_saved(core::Core& core, std::string_view url);

// The sentence naming the agents whose walled runs under `data_folder` hold the port of `url` on
// this computer now (sandbox::port_held_notice), or nothing; the runs of the keepers `ended`
// left out. The caller holds the lock.
std::optional<std::string> held_port_notice(sqlite::Database& db, const std::string& data_folder, std::string_view url,
                                            const std::vector<pid_t>& ended = {});

// The same for the saved server's address.
std::optional<std::string> held_port_notice(sqlite::Database& db, const std::string& data_folder, const McpServer& server);

}  // namespace pellakin::mcp
