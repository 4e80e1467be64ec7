#pragma once
// The engine's side of the runner guard: the write end of the guard's standard input, through
// which the engine tells its watchdog which process groups to kill should the engine die
// without stopping them itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::rt {

// Starts `exe runner-guard` in a process group of its own and keeps its input; on failure writes
// one line to standard error and leaves the engine without a guard. Called once per run.
void start_runner_guard();
void start_runner_guard_at(const std::string& exe);

// Writes the bytes whole under the pipe's lock; a failed write closes and forgets the pipe.
// Does nothing without a guard.
void guard_write(std::string_view bytes);

// "+ <id>\n" for a group id of 0 or more (the guard itself ignores ids below 2).
void guard_announce(int32_t pgid);

// "=" and " <id>" for every id of 2 or more, in the order given, then a line feed.
std::string guard_set_line(const std::vector<int32_t>& ids);
void send_guard_set(const std::vector<int32_t>& ids);

// Whether a guard pipe is held (test seam: the tests watch a dead guard be forgotten).
bool has_runner_guard();

}  // namespace pellakin::rt
