#pragma once
// The engine's own step in a folder a run may write (its git: status, diffs, checkpoints,
// Commit, Push): it sees every file as the user does and holds the user's authority where the
// command needs it, so nothing of a run's may run in it; its writes still reach no further than
// the acting run's (a link the run planted in a git folder leads nowhere else), besides what
// the engine grants that one command.
#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "engine/src/sandbox/profile.hpp"

namespace pellakin::sandbox {

// The run's profile kept to its write rules (nothing hidden, every socket reachable), with the
// folders of `grants` writable besides.
SandboxProfile engine_step_profile(const SandboxProfile& run, const std::vector<std::string>& grants);

// `program` started through the sandbox program as the engine's own step under `profile`
// (engine_step_profile's), with the engine's environment: the caller sets what the program gets.
process::Command engine_step_command(const std::string& sandbox_program, const std::string& program,
                                     const SandboxProfile& profile);

}  // namespace pellakin::sandbox
