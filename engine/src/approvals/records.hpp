#pragma once
// Approval records: storing one request for the owner's decision, waiting for its answer, and
// the reply shapes the agent programs expect. Deciding whether to ask at all is permission.hpp;
// recording the owner's answer is answers.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::approvals {

// What is asked. The title, detail and options are redacted and cut when stored.
struct ApprovalRequest {
  std::string title;
  std::string detail;
  std::vector<std::string> options;  // cleaned answer choices of a question; empty otherwise
  std::string rule_kind;             // the kind of rule an "always" answer would create
  std::string kind;                  // "command", "file", "tool", "question", "computer", ...
};

// The chat a request belongs to: none, one thread, or undecided (several running tasks).
struct ThreadSelector {
  enum class Kind { none, thread, undecided };
  Kind kind = Kind::none;
  int64_t id = 0;

  static ThreadSelector no_thread() { return {}; }
  static ThreadSelector of(int64_t id) { return {Kind::thread, id}; }
  static ThreadSelector undecided() { return {Kind::undecided, 0}; }
  bool is_undecided() const { return kind == Kind::undecided; }
  // What an approval row stores: undecided is stored as NULL.
  std::optional<int64_t> stored() const { return kind == Kind::thread ? std::optional<int64_t>(id) : std::nullopt; }
  bool operator==(const ThreadSelector&) const = default;
};

struct PendingApproval {
  int64_t id = 0;
  core::OneShotReceiver<ApprovalOutcome> answer;
  bool is_question = false;
};

// Steps once and maps the row; no row is the database's no-rows error. Bind first.
sqlite::Result<Approval> query_approval_row(sqlite::Statement& st);

// Stores the pending row, registers its waiter and announces it. Failures leave no row and no
// waiter; the error is the database's text.
Result<PendingApproval> ask_approval(core::Core& core, std::string_view agent_id, ThreadSelector thread,
                                     bool is_question, ApprovalRequest request);

// The owner's answer, the channel closing (also an expiry elsewhere), or the wait limit passing,
// which expires the row itself. Holds no lock while it waits.
rt::Task<ApprovalOutcome> wait_approval_answer(core::CorePtr core, int64_t approval_id,
                                               core::OneShotReceiver<ApprovalOutcome> answer);

// The behavior object of a permission prompt.
Json permission_prompt_reply(const ApprovalOutcome& outcome);
// The text a question's wait answers.
std::string question_reply_text(const ApprovalOutcome& outcome);

// "agent://approval" with the record, then the agent's own record (its pending count).
void announce_approval(core::Core& core, const Approval& approval);

}  // namespace pellakin::approvals
