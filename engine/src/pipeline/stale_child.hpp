#pragma once
// Children of an earlier engine run that may still be alive: each start wrote a pid file (the
// process id, then the program's path) that the next start reads and clears.
#include <sys/types.h>

#include <filesystem>

namespace pellakin::pipeline {

// SIGKILL, only to a process id above 1 that is not this process, fits a positive 32-bit number
// and still runs the given program: to its group when it leads one, else to the process alone.
// Returns whether it acted.
bool kill_stale_child(long long pid, const std::filesystem::path& program);

// Reads and deletes the file (either may fail quietly), then kills the recorded process when it
// still runs the recorded program.
void read_pid_file(const std::filesystem::path& pid_file);

}  // namespace pellakin::pipeline
