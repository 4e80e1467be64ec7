#pragma once
// The sync cycle's work on the service's agents: before the request, rows whose local agent is
// gone are dropped and the coding agents' repositories are read; after the answer, new or
// changed agents are applied, deleted ones removed or hidden, and repository columns kept.
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/connector/service_records.hpp"

namespace pellakin::connector {

// A row goes (with its MCP server) only when its agent is known to be gone: a read error keeps
// it, or the next answer would provision the agent a second time.
void drop_gone_connector_agents(ConnectorState& state);

// At most once a minute unless a repository change was flagged.
rt::Task<void> scan_agent_repositories(ConnectorState& state);

// Failures are warned about once and the record is handled again next cycle.
rt::Task<void> apply_answer_agents(ConnectorState& state, std::vector<RemoteAgent> agents);

}  // namespace pellakin::connector
