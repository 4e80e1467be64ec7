#pragma once
// What the launch asks of the service connector's agent table. Every query takes a connection
// whose lock the caller holds; a database error reads as "not a connector agent".
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::turn {

bool is_connector_agent_of_kind(sqlite::Database& db, std::string_view agent_id, std::string_view kind);
sandbox::AgentClass connector_agent_class(sqlite::Database& db, std::string_view agent_id);
// The MCP server the service chose for the agent, if any.
std::optional<std::string> connector_chosen_server(sqlite::Database& db, std::string_view agent_id);

using pipeline::is_connector_agent;
using pipeline::connector_remote_of_agent;

}  // namespace pellakin::turn
