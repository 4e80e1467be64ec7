#pragma once
// A thread's workspace state (none, creating, ready, failed, removed, with its worktree path,
// branch, base and error): the one write of its five columns, its event and the folder under
// which worktrees are made.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::coding_git {

struct WorkspaceColumns {
  std::string state;
  std::optional<std::string> path;
  std::optional<std::string> branch;
  std::optional<std::string> base_ref;
  std::optional<std::string> error;
};

// Writes all five columns (callers pass what they keep), then announces the thread; the thread
// afterwards, "Unknown thread" or the database's text (nothing announced then).
Result<chat::Thread> set_thread_workspace(core::Core& core, int64_t thread_id, const WorkspaceColumns& columns);

// "thread://workspace" {threadId, workspace}, then "agent://thread". Call without the database lock.
void emit_thread_workspace(core::Core& core, const chat::Thread& thread);

// `coding.worktreesDir` when it is not blank (as stored), else the data folder's "worktrees".
std::string worktrees_dir(core::Core& core);

}  // namespace pellakin::coding_git
