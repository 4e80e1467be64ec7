#pragma once
// The walls the engine's own git runs inside: those of a sandboxed run that may write the folder.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::turn {

// `program` prepared for the walls of the runs that may write `folder`: a thread's own where the
// folder lies in its worktree, else the narrowest walls of every sandboxed agent whose folders
// share the tree (its workspace, an extra folder or a thread's worktree holds the folder or lies
// inside it), whichever agent the press is for and whichever was made first. As the engine's own
// step (`place.walls`), under those write rules only, the folders of `also` writable besides; as
// a run's, inside those walls (with the agent's own layer of the home, where they layer it). None
// when no sandboxed run may write it; the reason when the sandbox does not work, so nothing must
// start.
using GitConfinement = std::function<Result<std::optional<core::GitWalls>>(
    core::Core& core, const std::string& folder, const std::string& program, const std::vector<std::string>& also,
    const core::GitPlace& place)>;
// The paths below `folder` that the walls hide from runs (core::Core::hidden_from_runs): those
// of `agent_id`'s runs when given, else what the walls git_confinement gives `folder` hide.
using HiddenFromRuns =
    std::function<Result<std::vector<std::string>>(core::Core& core, const std::string& folder, const std::string& agent_id)>;
struct KeptGitWalls {
  GitConfinement confinement;
  HiddenFromRuns hidden_from_runs;
};
// For one engine state: both keep that state's records and the walls they found between calls.
KeptGitWalls kept_git_walls();

}  // namespace pellakin::turn
