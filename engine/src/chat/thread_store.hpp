#pragma once
// The thread store: loading, the visibility checks, the automatic title, archiving, creation
// and deletion. Operations that take a connection run under the caller's database lock; those
// that take the engine state lock it themselves and announce their changes after releasing it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

// An agent keeps at most this many open threads (not archived, not channel, not hidden).
inline constexpr int64_t kMaxOpenThreads = 50;

Result<int64_t> count_open_threads(sqlite::Database& db, const std::string& agent_id);

sqlite::Result<std::optional<Thread>> load_thread(sqlite::Database& db, int64_t thread_id);
// Takes the database lock for the read; a failing read gives none as well.
std::optional<Thread> load_thread_locked(core::Core& core, int64_t thread_id);

// "agent://thread" with the thread's JSON form. Call without the database lock.
void emit_thread_event(core::Core& core, const Thread& thread);

// Steps a statement that returns THREAD_COLUMNS; none when it returned no row. The statement is
// reset afterwards, so that a transaction around it can commit.
sqlite::Result<std::optional<Thread>> first_thread(sqlite::Statement& st);

// What archiving and deleting a thread do to its worktree, set once at opening by the worktree
// code (which sits above this module). Called after the change, without the database lock.
struct ThreadWorktreeHooks {
  std::function<void(core::Core&, const Thread& archived)> archived;
  std::function<void(core::Core&, const Thread& deleted)> deleted;
  // Drops the checkpoint refs of a deleted thread's tasks, in the background.
  std::function<void(core::Core&, const std::string& agent_id, int64_t thread_id, std::vector<int64_t> task_ids)>
      drop_checkpoints;
};
ThreadWorktreeHooks& thread_worktree_hooks();

// A channel thread or a hidden (workflow) thread; false for a missing one.
sqlite::Result<bool> thread_hidden_or_channel(sqlite::Database& db, int64_t thread_id);
sqlite::Result<bool> thread_has_running_task(sqlite::Database& db, int64_t thread_id);
// The thread has run before: a task of any status, or a provider session of its own.
sqlite::Result<bool> thread_has_history(sqlite::Database& db, int64_t thread_id);

// A chat the owner may post into: none (the main chat), or an open thread of that agent that is
// neither a channel nor a hidden thread; else "Unknown thread".
Status check_thread_of_agent(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> thread_id);
// The same without the archive test: archived threads of the agent pass.
Status check_agent_thread(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> thread_id);

// Names an auto-titled thread that holds no user message yet from the text (or, when the text
// has no title, from the fallback); the renamed thread, or none when nothing changed.
sqlite::Result<std::optional<Thread>> set_thread_title(sqlite::Database& db, std::optional<int64_t> thread_id,
                                                       std::string_view text,
                                                       const std::optional<std::string>& fallback);

// Archives (cancelling the thread's queued tasks) or restores a thread; the thread afterwards.
Result<Thread> set_thread_archived(core::Core& core, int64_t thread_id, bool archived);

// A new open thread of the agent: titled by the owner, or "New thread" for the engine to rename.
Result<Thread> insert_thread_row(core::Core& core, const std::string& agent_id,
                                 const std::optional<std::string>& title);

// Deletes the thread with everything that hangs on it, stops its goals and cancels its queued
// tasks (released as any cancel is), then ends its kept-alive programs and removes its attachment
// files. Announces nothing of the thread or its tasks.
Status delete_thread_data(core::Core& core, int64_t thread_id);

// Forgets the approvals the owner allowed for the rest of the session in this thread.
void clear_thread_pending(int64_t thread_id);

}  // namespace pellakin::chat
