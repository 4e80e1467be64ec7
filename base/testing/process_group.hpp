#pragma once
// Test helpers: whether the processes a test started (and expects to be ended) are still there,
// read from /proc, and where a stuck one waits.
#include <sys/types.h>

#include <optional>
#include <string>

namespace pellakin::testing {

// How many processes of a process group are still alive. Zombies waiting for a reaper do not
// count: after SIGKILL a member may stay a zombie until its parent (or init) reaps it.
int live_in_group(pid_t group);

// The pid, as this side's /proc shows it, of the process that is `inner` in its own process
// namespace (a program inside the sandbox knows only that id) and whose environment holds
// `entry` ("NAME=value"); none when no such process lives.
std::optional<pid_t> outer_pid(pid_t inner, const std::string& entry);

// Gone, or a zombie waiting for a reaper (the container's pid 1 may never reap it).
bool process_gone(pid_t pid);

// Gives a killed process a moment to go: SIGKILL is delivered, not awaited.
bool wait_gone(pid_t pid);

// Every thread's stack of a stuck process, the main thread first, read with gdb when it is
// installed (a failing test shows it; cut at 30,000 characters).
std::string thread_stacks(pid_t pid);

}  // namespace pellakin::testing
