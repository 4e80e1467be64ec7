#pragma once
// What the program left running when it ended: the run's processes still alive outside the
// program's own process group (a `setsid … &`, a dev server that daemonises itself). They end
// with the first process, as nothing a run starts may outlive its walls; without the walls they
// would outlive the turn (the engine ends only the program's group), so the journal records them
// for the engine to tell (refused_writes.hpp).
#include <sys/types.h>

namespace pellakin::sandbox_exec {

// Reaps what has ended, then reads /proc once and records what still runs, where a journal is
// open. `program` leads the program's own group. Called by the first process, only after the
// program has ended.
void note_left_running(pid_t program);

}  // namespace pellakin::sandbox_exec
