#pragma once
// The one way from an agent and an optional chat to the folder a chat file command may read.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::workspace {

// The chat's folder made canonical: its dev folder, else its ready worktree, else the agent's
// workspace. "agent not found", "Unknown thread" (or the database error), "Workspace not found".
Result<std::string> resolve_workspace_folder(core::Core& core, const std::string& agent_id,
                                             std::optional<int64_t> thread_id);

}  // namespace pellakin::workspace
