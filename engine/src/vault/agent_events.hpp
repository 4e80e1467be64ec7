#pragma once
// The agent record as the vault's commands hand it back and publish it.
#include <string>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::vault {

// Under the caller's database lock: the agent, "agent not found", or the database error.
Result<agent::Agent> load_existing_agent(sqlite::Database& db, const std::string& agent_id);

// "agent://agent" with the whole agent object. The trace hook ignores this event, so the
// general emitter sends it down the same chain as the agent records' own event.
void publish_agent(core::Core& core, const agent::Agent& agent);

}  // namespace pellakin::vault
