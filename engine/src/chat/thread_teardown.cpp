#include "engine/src/chat/thread_teardown.hpp"

namespace pellakin::chat {

SessionApprovals& session_approvals() {
  static SessionApprovals* set = new SessionApprovals();
  return *set;
}

void clear_session_approvals(SessionApprovals& set, const std::optional<std::string>& agent_id, bool match_thread,
                             int64_t thread_id) {
  std::lock_guard guard(set.lock);
  std::erase_if(set.entries, [&](const SessionApproval& e) {
    bool by_agent = agent_id && e.agent_id == *agent_id;
    bool by_thread = match_thread && e.thread_id && *e.thread_id == thread_id;
    return by_agent || by_thread;
  });
}

}  // namespace pellakin::chat
