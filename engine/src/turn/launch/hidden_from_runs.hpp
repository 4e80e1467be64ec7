#pragma once
// What the walls of one agent's runs hide, for the engine's steps that see every file.
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::turn {

// The existing paths at or below `folder` that the walls of `agent_id`'s runs hide from them (a
// file a run asks the engine to copy). A refused agent's runs start nothing and count for nothing
// here. For a tree, whoever's runs may write it, see kept_git_walls (git_confinement.hpp).
Result<std::vector<std::string>> hidden_from_runs(core::Core& core, const std::string& folder,
                                                  const std::string& agent_id);

// What every wall of the engine's hides by name in the user's folders (sandbox::hidden_by_name),
// for a run that only its agent program's own sandbox walls.
std::vector<std::string> hidden_in_home(core::Core& core);

// What every wall of the engine's holds read-only by name in the home (the start files of the
// user's shells and session, git's, ssh's and the tools' configuration, the program folders), for
// such a run; but the protected folders that hold a cache the run may write (pnpm's home).
std::vector<std::string> held_in_home(core::Core& core);

}  // namespace pellakin::turn
