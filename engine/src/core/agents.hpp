#pragma once
// The agent record as the engine's subsystems reach it through the engine state: one agent or
// all of them under a short hold of the database lock, and the `agent://agent` event.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"

namespace pellakin::core {

struct Core;

// The agent, or nothing when there is no row (a database error reads as nothing too).
std::optional<agent::Agent> get_agent(Core& core, std::string_view id);
// The agent's coding settings and model to go back to, without the rest of its record; nothing
// when there is no row (or on a database error).
std::optional<agent::AgentRunFacts> get_agent_run_facts(Core& core, std::string_view id);
// Every agent, oldest first, or the database error's text.
Result<std::vector<agent::Agent>> list_agents_locked(Core& core);

// The whole agent object through the assistant and computer-activity hooks to the sink. Call it
// after the change it reports, once the database lock is released.
void emit_agent_event(Core& core, const agent::Agent& agent);

}  // namespace pellakin::core
