#pragma once
// The text appended to the system prompt of an agent's runs: its persona, the plan-first note,
// its essential memories and the teammates note, joined by blank lines.
#include <optional>
#include <string>

#include "engine/src/agent/agent.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::run {

// Nothing when no piece applies. Reads the memories under the database lock; a failed read
// leaves that piece out. The web-page and computer-use pieces come with their subsystems.
std::optional<std::string> agent_system_prompt(core::Core& core, const agent::Agent& agent, const db::Settings& settings);

}  // namespace pellakin::run
