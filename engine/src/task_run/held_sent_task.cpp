#include "engine/src/task_run/held_sent_task.hpp"

#include <fmt/format.h>

#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/approvals/folder_reach.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/goals/goal_items.hpp"
#include "engine/src/goals/goal_ledger.hpp"

namespace pellakin::task_run {

namespace {

// What a task is judged by: the run that sent it and, for a turn of a goal, the items runs added
// that it may work on and the ledger lines runs wrote that its prompt shows.
struct SentBy {
  std::optional<run::TaskSender> sender;
  std::vector<goals::RunAddedItem> items;
  std::vector<goals::LedgerWriter> lines;
};

std::optional<SentBy> sent_by(core::Core& core, const run::Task& task) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<SentBy> {
    auto sender = run::task_sender(db, task.id);
    if (!sender) return std::nullopt;
    SentBy out{*sender, {}};
    if (!task.goal_id) return out;
    auto items = goals::run_added_items(db, *task.goal_id, task.id);
    if (!items) return std::nullopt;
    out.items = std::move(*items);
    auto lines = goals::ledger_tail_writers(db, *task.goal_id, task.id);
    if (!lines) return std::nullopt;
    out.lines = std::move(*lines);
    return out;
  });
}

// What the owner reads of the items an earlier run added to the goal.
std::string items_detail(const std::vector<goals::RunAddedItem>& items) {
  constexpr std::size_t shown = 3;
  std::string out = "\n\nIt works on items an earlier sandboxed run added to the goal:";
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) out += "\n- " + items[i].input;
  if (items.size() > shown) out += fmt::format("\n(and {} more)", items.size() - shown);
  return out;
}

// Cancelled unstarted; a swarm job's parent hears of it as of any job that ended (the cancel's
// release tells it, as for a job the user cancels).
void drop_held_task(core::Core& core, int64_t id) { (void)agent::cancel_queued_task(core, id); }

}  // namespace

bool hold_sent_task(core::Core& core, const run::Task& task) {
  auto by = sent_by(core, task);
  if (!by || (!by->sender && by->items.empty() && by->lines.empty())) return false;
  auto receiver = core::get_agent(core, task.agent_id);
  if (!receiver) return false;  // its run fails as any run of a removed agent
  const approvals::RunReach now = approvals::run_reach(core, *receiver);
  // A goal's turn reaches only what every run that added an item it may work on, or wrote a
  // ledger line its prompt shows, reached, where the agent now reaches further than that run.
  std::optional<run::TaskSender> judged = by->sender;
  auto fold = [&](int64_t reach) {
    if (approvals::reach_within(reach, now)) return false;
    if (!judged) judged = run::own_run_sender(task.agent_id, reach);
    judged->reach &= static_cast<uint8_t>(reach);
    return true;
  };
  std::vector<goals::RunAddedItem> beyond;
  for (auto& item : by->items)
    if (fold(item.reach)) beyond.push_back(std::move(item));
  std::vector<goals::LedgerWriter> lines_beyond;
  for (const auto& line : by->lines)
    if (fold(line.reach)) lines_beyond.push_back(line);
  if (!judged) return false;
  const run::TaskSender& sender = *judged;
  auto from = core::get_agent(core, sender.agent_id);
  const uint8_t gained =
      approvals::gained_through(core, approvals::RunReach{sender.reach, false}, from ? &*from : nullptr, *receiver, now);
  if (!gained) return false;

  // Back in the queue before the owner is asked, so that even an answer at once finds it there.
  const int64_t id = task.id;
  auto back = core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE tasks SET status = 'queued', held_for = 0 WHERE id = ?1 AND status = 'running'", id);
  });
  if (!back || *back == 0) return true;  // not put back: it stays unstarted rather than run wider
  // A follow-up or a wait's wake comes from an earlier run of the agent itself.
  const std::string from_name = !from                              ? std::string("A removed agent")
                                : sender.agent_id == receiver->id ? fmt::format("{}'s earlier run", from->name)
                                                                  : from->name;
  const std::string title = fmt::format("{} asks to start {}'s turn", from_name, receiver->name);
  auto owner = core.shared_from_this();
  const uint8_t allowed = sender.widened(gained).reach;
  std::optional<std::pair<int64_t, int64_t>> items;  // the goal and its newest item judged
  if (!beyond.empty()) items = std::pair(*task.goal_id, beyond.back().id);
  std::optional<std::pair<int64_t, int64_t>> lines;  // the oldest and newest ledger line judged
  if (!lines_beyond.empty()) lines = std::pair(lines_beyond.front().id, lines_beyond.back().id);
  auto allow = [owner, id, allowed, gained, own = by->sender.has_value(), items, lines, goal = task.goal_id,
                agent_id = task.agent_id] {
    owner->with_db([&](sqlite::Database& db) {
      // What was allowed is asked about no more; a task of the goal without a sender stays without one.
      if (items) (void)goals::widen_run_added_items(db, items->first, id, items->second, gained);
      if (lines) (void)goals::widen_ledger_writers(db, *goal, lines->first, lines->second, gained);
      if (!own) return db.execute("UPDATE tasks SET held_for = NULL WHERE id = ?1 AND status = 'queued'", id);
      return db.execute("UPDATE tasks SET held_for = NULL, sender_reach = ?2 WHERE id = ?1 AND status = 'queued'", id,
                        int64_t{allowed});
    });
    core::wake_agent_loop(*owner, agent_id);
  };
  // A denial or the wait's end drops it, as a message held when sent is dropped; an approval the
  // engine withdrew (its stop, a stop of that chat) leaves it to be judged and asked again.
  auto refuse = [owner, id, agent_id = task.agent_id](bool withdrawn) {
    if (!withdrawn) {
      drop_held_task(*owner, id);
      return;
    }
    owner->with_db([&](sqlite::Database& db) {
      return db.execute("UPDATE tasks SET held_for = NULL WHERE id = ?1 AND status = 'queued'", id);
    });
    core::wake_agent_loop(*owner, agent_id);
  };
  std::string detail = task.prompt;
  if (!beyond.empty()) detail += items_detail(beyond);
  if (!lines_beyond.empty()) detail += "\n\nIt reads ledger notes an earlier sandboxed run wrote.";
  auto held = approvals::hold_queued_for_owner(owner, *receiver, {title, std::move(detail)}, std::move(allow),
                                               std::move(refuse));
  if (!held) {
    // Never asked, so never to be answered: taken out rather than left waiting, and said.
    drop_held_task(core, id);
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
