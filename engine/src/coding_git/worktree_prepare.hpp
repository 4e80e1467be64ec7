#pragma once
// Giving a coding thread a worktree of its own on a new branch, then running the agent's setup
// step in it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

struct WorktreeRequest {
  int64_t thread_id = 0;
  std::optional<std::string> base_ref;
  std::optional<std::string> branch;
  // The swarm's start: its second text is the start point, used without any lookup.
  std::optional<std::pair<std::string, std::string>> fixed_start;
  // What a generated branch name is made from when the owner did not title the thread.
  std::optional<std::string> name_hint;
};

// The thread afterwards (unchanged when it was ready already), or the refusal or failure text.
rt::Task<Result<chat::Thread>> prepare_thread_worktree(core::CorePtr core, WorktreeRequest request);

// The worktree a message needs before its thread's first run: prepare_thread_worktree with the
// message text as the hint for a generated branch name, its result unchanged.
rt::Task<Result<chat::Thread>> await_worktree_ready(core::CorePtr core, int64_t thread_id,
                                                    std::optional<std::string> base_ref,
                                                    std::optional<std::string> branch, std::string message);

// The thread's own session column; none for no row, NULL or a database error.
std::optional<std::string> thread_session_id(sqlite::Database& db, int64_t thread_id);

// A non-claude conversation that could not follow the thread into a new folder.
bool thread_has_conversation(core::Core& core, const agent::Agent& agent, int64_t thread_id,
                             const std::optional<std::string>& session_id);

// State failed with the thread's path, branch and base kept (a setup step that failed).
Result<chat::Thread> mark_workspace_failed(core::Core& core, const chat::Thread& thread, const std::string& error);

}  // namespace pellakin::coding_git
