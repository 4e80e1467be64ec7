#pragma once
// What the walls of sandboxed runs hide, for the engine's steps that see every file: installed as
// core::Core::hidden_from_runs at opening.
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::turn {

// The existing paths at or below `folder` that the walls of `agent_id`'s runs hide from them
// (when given), else those of every sandboxed run whose folders share the folder's tree (a
// workspace, an extra folder or a thread's worktree that holds it or lies inside it): what any
// of them may not read. A refused agent's runs start nothing and count for nothing here.
Result<std::vector<std::string>> hidden_from_runs(core::Core& core, const std::string& folder,
                                                  const std::string& agent_id);

}  // namespace pellakin::turn
