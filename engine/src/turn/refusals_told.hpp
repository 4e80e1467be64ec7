#pragma once
// What the walls refused a sandboxed turn's program, told in its chat once the turn ended: the
// sandbox program keeps it in a journal of the agent's (sandbox/refused_writes.hpp).
#include <optional>
#include <string>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::turn {

// The journal a sandboxed launch of the agent's program in `folder` (none: the workspace) hands
// the sandbox program, its folder made; none for an agent whose id names no folder of its own.
std::optional<std::string> refusal_journal_of(const core::Core& core, const agent::Agent& agent,
                                              const std::optional<std::string>& folder);

// Tells the task's chat, a line each, what that journal holds, and empties it. Blocks: the
// configuration a run tried is read with git.
void tell_refusals(core::Core& core, const run::Task& task, const agent::Agent& agent,
                   const std::optional<std::string>& folder);

}  // namespace pellakin::turn
