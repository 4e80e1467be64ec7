#pragma once
// The engine's own step in a folder a run may write (its git that writes: staging, checkpoints,
// Commit, Push; reads run as the engine's own child): it sees every file as the user does but the
// engine's own and holds the user's authority where the command needs it, so nothing of a run's
// may run in it; its writes still reach no further than the acting runs' (a link a run planted in
// a git folder leads nowhere else), besides what the engine grants that one command.
#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

// For the run of `req`: its roots writable with the names every run's walls hold in them (the
// repositories' configuration and hooks, claude's configuration, the home's protected names, the
// engine's own files), and the folders of `grants`; nothing else writable (no temporary or cache
// folder: those of the host are not the run's); nothing hidden but the engine's own files (its
// database, vault, keychain and automation token) and sockets, which no step reads or reaches.
SandboxProfile engine_step_profile(const SandboxRequest& req, const std::vector<std::string>& grants);

// Names the configuration files the environment gives the user's git (`GIT_CONFIG_GLOBAL`,
// `GIT_CONFIG_SYSTEM`) in `profile`, so that the step's own /tmp shows them where they lie in the
// host's: the user's own filters there must still apply.
void name_users_git_configuration(SandboxProfile& profile);

// `program` started through the sandbox program as the engine's own step under `profile`
// (engine_step_profile's), with the engine's environment: the caller sets what the program gets.
process::Command engine_step_command(const std::string& sandbox_program, const std::string& program,
                                     const SandboxProfile& profile);

}  // namespace pellakin::sandbox
