#pragma once
// The repository map as a provider turn asks for it before starting the agent program.
#include <optional>
#include <string>

#include "base/rt/runtime.hpp"
#include "engine/src/workspace/repo_map.hpp"

namespace pellakin::workspace {

// Nothing when `wanted` is clear. Otherwise builds the map on the blocking pool and waits for
// it at most 1.5 seconds; a failed or slower build gives the map already on disk, if any. A
// build that outlives the wait runs on and serves later turns.
rt::Task<std::optional<RepoMapInfo>> repo_map_for_turn(std::string workspace, bool wanted);

}  // namespace pellakin::workspace
