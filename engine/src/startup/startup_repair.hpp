#pragma once
// What every opening repairs: nothing an earlier process started can still be running. Part one
// runs on the freshly opened database, part two on the finished engine state.
#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::startup {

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
