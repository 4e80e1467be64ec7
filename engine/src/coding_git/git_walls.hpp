#pragma once
// Where the engine's own git runs: inside the walls of a sandboxed run that may write the folder
// (whatever that run left in the repository then reaches no more than the run could), else as
// the engine's own child. The engine states register at opening; their records say which runs
// may write which folders.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::coding_git {

// Makes the engine state's walls count for the engine's git while the state lives.
void watch_git_walls(const core::CorePtr& core);

// The command that starts `program` in `folder` inside the walls of a run that may write it
// (`also` writable besides: the folders the command makes or removes); nothing when no watched
// state has such a run; the reason when git must not start.
Result<std::optional<process::Command>> git_walls_command(const std::string& folder, const std::string& program,
                                                          const std::vector<std::string>& also = {});

// The checkout the engine's git takes for `folder`: the record of the chosen folder or thread
// worktree that holds it (the innermost), as long as the tree's files still say the same.
// Nothing when no watched state recorded a checkout holding it (git finds the checkout itself).
// The sentence when the tree's git folder is not the recorded one.
Result<std::optional<agent::GitRecord>> recorded_checkout(const std::string& folder);

// The same over given records, for tests and the lookup above.
Result<std::optional<agent::GitRecord>> checkout_from_records(const std::string& folder,
                                                              const std::vector<agent::FolderGit>& records);

}  // namespace pellakin::coding_git
