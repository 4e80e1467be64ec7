#pragma once
// What every opening repairs: nothing an earlier process started can still be running. Part one
// runs on the freshly opened database, part two on the finished engine state.
#include <string_view>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::startup {

// The chat's note of a turn that was still running when the engine stopped.
inline constexpr std::string_view stopped_turn_note =
    "Stopped: the engine stopped while this turn was running. Send the message again to go on.";
// The same for a turn of a goal, which the start pauses: nobody sent its message.
inline constexpr std::string_view stopped_goal_turn_note =
    "Stopped: the engine stopped while this turn was running. Its goal is paused: resume it from the goal card.";

// The note of every turn still running (its open steps ended failed), the fixed repair
// statements (each committed on its own), then the return of agents that still run on a model a
// usage limit made them take.
Status repair_database_after_restart(sqlite::Database& db);

// Channel tasks that can no longer finish become "failed" with a notice in their channel; every
// channel with waiting requests gets its next one started. Effects are applied after commit.
Status recover_channel_tasks(core::Core& core);

// Workflow runs that nothing carries on any more fail ("Approval expired" for one waiting on an
// approval, "Interrupted by restart" otherwise) and are announced after commit.
Status recover_workflow_runs(core::Core& core);

}  // namespace pellakin::startup
