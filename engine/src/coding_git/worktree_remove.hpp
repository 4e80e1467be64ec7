#pragma once
// Removing a thread's worktree without destroying work: unless forced, a worktree with
// uncommitted changes or with commits nothing else holds stays; scripts and terminals working
// in it are ended before git removes it.
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// The worktree folder of the agent's repository (its workspace; the folder itself when the
// workspace is gone), under the repository's lock.
rt::Task<Result<void>> remove_worktree(agent::Agent agent, std::string path, bool force);

// Commits on HEAD that no remote branch and no other local branch holds; 1 when git cannot say.
rt::Task<int64_t> count_unpushed_commits(std::string folder, std::vector<std::string> leading);

// remove_worktree for the thread, its kept-alive programs ended and its non-claude sessions
// reset; the thread ends `removed` with its branch and base kept.
rt::Task<Result<chat::Thread>> remove_thread_worktree(core::CorePtr core, int64_t thread_id, bool force);

// After archiving: removes a ready worktree without force; a refusal keeps it, recorded as the
// workspace error "Kept: {reason}".
rt::Task<void> release_archived_worktree(core::CorePtr core, int64_t thread_id);

// Sets the thread store's archive and delete hooks, the shells' end of delete_thread and the
// worktree a first message waits for (once).
void install_worktree_hooks();

}  // namespace pellakin::coding_git
