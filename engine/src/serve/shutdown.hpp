#pragma once
// Ending every outside program of an engine state, and the database checkpoint after it.
#include "engine/src/core/core.hpp"

namespace pellakin::serve {

// Ends everything this engine state started: keep-awake child, pending approvals, sign-ins of
// the agent programs, kept-alive agent programs, a speech download, one-shot children. Every kill is SIGKILL to a whole group. Safe to call more
// than once and from two threads at once; never fails.
void shutdown_activity(core::Core& core);

// shutdown_activity, the time on the rows of the turns it cut off, then
// "PRAGMA wal_checkpoint(TRUNCATE)"; a failure is written as
// "database checkpoint failed: {}".
void checkpoint_wal(core::Core& core);

}  // namespace pellakin::serve
