#pragma once
// Pid files of the cloudflared children ("{pid}\n{program}\n"), so that a later engine ends a
// child an earlier one left, but only while that process still runs the same program.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace pellakin::tunnel {

// The canonical path, or the path unchanged when it cannot be resolved.
std::string canonical_program(const std::string& program);
// Failures are ignored: a missing pid file only means nothing gets killed later.
void write_pid_file(const std::filesystem::path& file, pid_t pid, const std::string& program);
// Whether the process (above 1, not this engine) still runs the program; nothing is killed.
// Reading a pid file and killing what it names: pipeline/stale_child.hpp.
bool runs_same_program(pid_t pid, const std::string& program);

}  // namespace pellakin::tunnel
