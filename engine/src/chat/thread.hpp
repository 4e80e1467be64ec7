#pragma once
// The thread record: one row of `threads` read through THREAD_COLUMNS, its branch origin and its
// one JSON form (the `agent://thread` payload and the thread commands' replies).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::chat {

// Where a branched thread was copied from: the chat (none: the agent's main chat) and the last
// message copied.
struct BranchFrom {
  std::optional<int64_t> thread_id;
  int64_t message_id = 0;
  bool operator==(const BranchFrom&) const = default;
};

// The stored `branch_from` text: an object (unknown members skipped) or [threadId, messageId].
Result<BranchFrom> parse_branch_from(std::string_view text);
Json branch_from_json(const BranchFrom& b);

struct Thread {
  int64_t id = 0;
  std::string agent_id;
  std::string title;
  std::string title_source;  // "auto" or "user"
  bool archived = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<BranchFrom> branch_from;
  int64_t unread = 0;
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch;
  std::optional<std::string> base_ref;
  std::string workspace_state;  // "none", "creating", "ready", "failed", "removed"
  std::optional<std::string> workspace_error;
  std::string interaction;
  std::optional<int64_t> dirty;  // not stored; always none as read
  bool operator==(const Thread&) const = default;
};

// The select (and RETURNING) list of every thread query, with the chat's unread count.
extern const std::string_view THREAD_COLUMNS;

// A plain column of the wrong storage type fails the row; unreadable `branch_from` is none.
sqlite::Result<Thread> thread_from_row(const sqlite::Statement& row);

// id, agentId, title, titleSource, archived, createdAt, updatedAt, branchFrom, unread,
// workspace {state, path, branch, baseRef, error, interaction, dirty}.
Json thread_json(const Thread& thread);
// The compact text of thread_json.
std::string write_thread_json(const Thread& thread);

}  // namespace pellakin::chat
