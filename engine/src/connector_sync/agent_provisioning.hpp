#pragma once
// Applying an agent the service defines for this computer to its local agent: created or
// updated, its engine choice remembered, the service's MCP server attached with the agent's
// bearer token, the revision recorded and its coding setup switched between worktree and off.
#include "base/core/result.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/connector/service_records.hpp"

namespace pellakin::connector {

// Stops at the first failing step with its text; earlier steps stay done, and the revision is
// recorded only once the MCP step succeeded, so a failed apply is tried again.
Status apply_remote_agent(ConnectorState& state, const RemoteAgent& record);

// The coding setup of a service agent of kind "coding" in "worktree" mode.
agent::AgentCoding worktree_coding();

}  // namespace pellakin::connector
