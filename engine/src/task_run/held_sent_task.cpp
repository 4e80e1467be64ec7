#include "engine/src/task_run/held_sent_task.hpp"

#include <fmt/format.h>

#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::task_run {

bool hold_sent_task(core::Core& core, const run::Task& task) {
  auto sender = core.with_db([&](sqlite::Database& db) { return run::task_sender(db, task.id); });
  if (!sender || !*sender) return false;
  auto receiver = core::get_agent(core, task.agent_id);
  if (!receiver) return false;  // its run fails as any run of a removed agent
  const approvals::RunReach sent{(*sender)->reach, false};
  const uint8_t gained = approvals::reach_gained(sent, approvals::run_reach(core, *receiver));
  if (!gained) return false;

  // Back in the queue before the owner is asked, so that even an answer at once finds it there.
  const int64_t id = task.id;
  auto back = core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE tasks SET status = 'queued', held_for = 0 WHERE id = ?1 AND status = 'running'", id);
  });
  if (!back || *back == 0) return true;  // not put back: it stays unstarted rather than run wider
  auto from = core::get_agent(core, (*sender)->agent_id);
  const std::string title =
      fmt::format("{} asks to start {}'s turn", from ? from->name : std::string("A removed agent"), receiver->name);
  auto owner = core.shared_from_this();
  const auto allowed = static_cast<uint8_t>((*sender)->reach | gained);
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
    // Never asked, so never to be answered: taken out rather than left waiting.
    (void)agent::cancel_queued_task(core, id);
    return true;
  }
  core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE tasks SET held_for = ?2 WHERE id = ?1 AND held_for = 0", id, *held);
  });
  return true;
}

}  // namespace pellakin::task_run
