#pragma once
// The session approvals that archiving, deleting or resetting a thread (or deleting an agent)
// forgets.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace pellakin::chat {

// One permission the owner granted for the rest of a session ("allow_session").
struct SessionApproval {
  std::optional<int64_t> thread_id;
  std::string agent_id;
  std::string tool;
  std::string kind;
  auto operator<=>(const SessionApproval&) const = default;
};

// The process-wide set of session approvals, kept in memory only.
struct SessionApprovals {
  std::mutex lock;
  std::set<SessionApproval> entries;
};
SessionApprovals& session_approvals();

// Removes every entry of the agent (when one is given) and, with `match_thread`, every entry
// of that thread; an entry matching either test goes.
void clear_session_approvals(SessionApprovals& set, const std::optional<std::string>& agent_id, bool match_thread,
                             int64_t thread_id);

}  // namespace pellakin::chat
