#pragma once
// A walled run writes on the host only its own folders. A turn of another agent that it starts
// writes that agent's folders, so where those lie outside the sender's, the sender gains them
// (the grant `other_folders`) as it would gain a wider agent's grants.
#include <cstdint>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::approvals {

// Whether every folder the runs of `receiver` write on the host (its workspace, its extra folders
// and the git folders the engine recorded for them) lies inside one that walled runs of `sender`
// write: the same, but for a sender that works in worktrees, whose runs write their chat's
// worktree and not the workspace itself, and the home where its walls write the home on the host
// (`writes_home`). False where either could not be read. The caller holds the database lock.
bool folders_within(sqlite::Database& db, const agent::Agent& sender, bool writes_home, const agent::Agent& receiver);

// What a run of `from` that reached `own` gains through the runs of `receiver`, which reach
// `theirs`: their grants beyond its own (reach_gained) and, for a walled sender, `other_folders`
// where the receiver writes folders the sender's runs cannot. `from` is none for a sender that is
// gone (its folders unknown). Takes the database lock.
uint8_t gained_through(core::Core& core, const RunReach& own, const agent::Agent* from,
                       const agent::Agent& receiver, const RunReach& theirs);

}  // namespace pellakin::approvals
