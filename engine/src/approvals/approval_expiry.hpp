#pragma once
// Expiring pending approvals: the rows, their waiting tasks and their announcement.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/approvals/approval.hpp"
#include "engine/src/core/approval_outcome.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::approvals {

using core::ApprovalOutcome;

// One `approvals` row as APPROVAL_COLUMNS reads it, with its event payload (approval_json).
using Approval = approvals::Approval;
using approvals::approval_json;

inline constexpr std::string_view APPROVAL_COLUMNS =
    "id, agent_id, thread_id, kind, title, detail, options_json, status, answer, created_at, resolved_at";

// Maps a row read with APPROVAL_COLUMNS: a column of another storage type is a database error;
// unreadable options read as an empty list. The command prefix of a "command" approval, which a
// row does not store, is filled in.
sqlite::Result<Approval> map_approval_row(const sqlite::Statement& row);

// Installs the engine state's hooks through which the end-of-task clean-up expires a chat's
// approvals, and every cancel or delete of a queued task (core::report_held_card_dropped) the
// card that held it for the owner's word (idempotent). The opening installs it, and so does
// every path that creates or answers an approval.
void install_approval_hooks();

// Which pending approvals an expiry ends. A closed set: the values are bound, never SQL text.
struct ApprovalFilter {
  enum class Kind {
    all,                            // engine shutdown
    id,                             // one approval
    agent,                          // all of one agent's
    agent_outside_workflows,        // an agent's that no workflow step waits on
    agent_thread_outside_workflows  // the same within one chat (no chat: the chatless ones)
  };
  Kind kind = Kind::all;
  int64_t id = 0;
  std::string agent_id;
  std::optional<int64_t> thread_id;
  // Approvals of this kind stay (none: every kind the rest selects goes).
  std::optional<std::string> spared_kind;

  ApprovalFilter sparing(std::string kind) && {
    spared_kind = std::move(kind);
    return std::move(*this);
  }

  static ApprovalFilter every() { return {}; }
  static ApprovalFilter approval(int64_t id) { return {Kind::id, id, {}, {}, {}}; }
  static ApprovalFilter of_agent(std::string agent) { return {Kind::agent, 0, std::move(agent), {}, {}}; }
  static ApprovalFilter of_agent_outside_workflows(std::string agent) {
    return {Kind::agent_outside_workflows, 0, std::move(agent), {}, {}};
  }
  static ApprovalFilter of_chat_outside_workflows(std::string agent, std::optional<int64_t> thread) {
    return {Kind::agent_thread_outside_workflows, 0, std::move(agent), thread, {}};
  }
};

// Sets every pending approval the filter selects to "expired" in one statement, sends `closed`
// to each one's waiter, announces each, then announces each agent concerned once (its pending
// count changed). Never fails: a database error expires nothing that can be seen; a row that
// changed but cannot be read still has its waiter woken. Gives the rows it announced.
std::vector<Approval> expire_approvals(core::Core& core, const ApprovalFilter& filter);

// The card that held a queued task for the owner's word, once the task is cancelled or deleted
// (by any path, through core::report_held_card_dropped): it expires, so that no answer is asked
// for a task that will not start.
void expire_held_card(core::Core& core, int64_t approval_id);

}  // namespace pellakin::approvals
