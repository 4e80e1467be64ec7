#pragma once
// The git folders a run's walls take: the engine's record of the run's folders, turned into the
// sandbox's terms, with the one chat line for a tree whose git folder no longer matches it.
#include <optional>
#include <string>
#include <vector>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::turn {

struct GitWalls {
  std::vector<sandbox::RecordedGitFolder> folders;
  // The line for the chat, once per agent, folder and engine process: the tree names another git
  // folder than the record (or a record from before names none).
  std::optional<std::string> notice;
};

// For a run of `agent` (a copy whose workspace is the run's folder: its thread's worktree). Only a
// caller that posts the chat line asks for it (`with_notice`): the engine's own git takes the same
// walls many times a turn and must not use up the once-only line before the launch can post it.
GitWalls git_walls(core::Core& core, const agent::Agent& agent, bool with_notice);

}  // namespace pellakin::turn
