#include "engine/src/task_run/held_sent_task.hpp"

#include <fmt/format.h>

#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::task_run {

uint8_t reach_gained_since_sent(core::Core& core, const agent::Agent& receiver, const run::TaskSender& sender) {
  return approvals::reach_gained(approvals::RunReach{sender.reach, false}, approvals::run_reach(core, receiver));
}

bool hold_sent_task(core::Core& core, const run::Task& task) {
  auto sender = core.with_db([&](sqlite::Database& db) { return run::task_sender(db, task.id); });
  if (!sender || !*sender) return false;
  auto receiver = core::get_agent(core, task.agent_id);
  if (!receiver) return false;  // its run fails as any run of a removed agent
  const uint8_t gained = reach_gained_since_sent(core, *receiver, **sender);
  if (!gained) return false;

  // Back in the queue before the owner is asked, so that even an answer at once finds it there.
  const int64_t id = task.id;
  auto back = core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE tasks SET status = 'queued', held_for = 0 WHERE id = ?1 AND status = 'running'", id);
  });
  if (!back || *back == 0) return true;  // not put back: it stays unstarted rather than run wider
  auto from = core::get_agent(core, (*sender)->agent_id);
  // A follow-up or a wait's wake comes from an earlier run of the agent itself.
  const std::string from_name = !from                                  ? std::string("A removed agent")
                                : (*sender)->agent_id == receiver->id ? fmt::format("{}'s earlier run", from->name)
                                                                       : from->name;
  const std::string title = fmt::format("{} asks to start {}'s turn", from_name, receiver->name);
  auto owner = core.shared_from_this();
  const uint8_t allowed = (*sender)->widened(gained).reach;
  auto allow = [owner, id, allowed, agent_id = task.agent_id] {
    owner->with_db([&](sqlite::Database& db) {
      return db.execute("UPDATE tasks SET held_for = NULL, sender_reach = ?2 WHERE id = ?1 AND status = 'queued'", id,
                        int64_t{allowed});
    });
    core::wake_agent_loop(*owner, agent_id);
  };
  // A denial or the wait's end drops it, as a message held when sent is dropped; an approval the
  // engine withdrew (its stop, a stop of that chat) leaves it to be judged and asked again.
  auto refuse = [owner, id, agent_id = task.agent_id](bool withdrawn) {
    if (!withdrawn) {
      (void)agent::cancel_queued_task(*owner, id);
      return;
    }
    owner->with_db([&](sqlite::Database& db) {
      return db.execute("UPDATE tasks SET held_for = NULL WHERE id = ?1 AND status = 'queued'", id);
    });
    core::wake_agent_loop(*owner, agent_id);
  };
  auto held = approvals::hold_queued_for_owner(owner, *receiver, {title, task.prompt}, std::move(allow), std::move(refuse));
  if (!held) {
    // Never asked, so never to be answered: taken out rather than left waiting, and said.
    (void)agent::cancel_queued_task(core, id);
    chat::post_agent_message(core, receiver->id, task.thread_id, "system",
                             fmt::format("{}'s request to start {}'s turn was cancelled: the engine could not ask "
                                         "for your word on it ({}).",
                                         from_name, receiver->name, held.error()));
    return true;
  }
  auto marked = core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE tasks SET held_for = ?2 WHERE id = ?1 AND held_for = 0 AND status = 'queued'", id,
                      *held);
  });
  // Cancelled while it was being asked: its card goes too (an answer already given stays).
  if (marked && *marked == 0) approvals::expire_approvals(core, approvals::ApprovalFilter::approval(*held));
  return true;
}

}  // namespace pellakin::task_run
