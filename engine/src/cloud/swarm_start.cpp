#include "engine/src/cloud/swarm_start.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/chat/prompt_queue.hpp"
#include "engine/src/cloud/swarm_records.hpp"
#include "engine/src/coding_git/worktree_prepare.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/goals/goal_facts.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::cloud {
namespace {

std::optional<int64_t> parent_of_job(core::Core& core, int64_t child_id) {
  auto parent = core.with_db([&](sqlite::Database& db) -> std::optional<int64_t> {
    if (!ensure_swarm_children_table(db)) return std::nullopt;
    auto v = db.query_value<int64_t>("SELECT parent_id FROM swarm_children WHERE child_id = ?1", child_id);
    if (!v || !*v) return std::nullopt;
    return **v;
  });
  return parent;
}

struct FinishedCount {
  int64_t done = 0;
  int64_t failed = 0;
};

// The counts when every job not integrated yet has finished; nothing while one still works: any
// task of its chat queued or running, since a newer one cancelled unstarted leaves an older turn
// running. A finished job counts by the state it shows (`swarm_child_state_sql`).
std::optional<FinishedCount> finished_jobs(sqlite::Database& db, std::string_view agent_id, int64_t parent_id,
                                           int64_t& newest) {
  static const std::string sql = fmt::format(
      "SELECT s.state, s.integrated_at IS NOT NULL, s.created_at, {},\n"
      "                    EXISTS(SELECT 1 FROM tasks k WHERE k.thread_id = s.child_id\n"
      "                           AND k.status IN ('queued', 'running'))\n"
      "             FROM swarm_children s JOIN threads t ON t.id = s.child_id\n"
      "             WHERE s.agent_id = ?1 AND s.parent_id = ?2",
      swarm_child_state_sql);
  auto st = db.query(sql, agent_id, parent_id);
  if (!st) return std::nullopt;
  FinishedCount count;
  bool any = false;
  bool open = false;
  while (true) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    any = true;
    newest = std::max(newest, st->int64(2));
    if (st->int64(1) != 0) continue;
    const std::string state = st->text(0);
    const auto task = st->opt_text(3);
    if (st->int64(4) != 0) {
      open = true;
    } else if (state == "failed") {
      ++count.failed;
    } else if (state == "started" && task == "done") {
      ++count.done;
    } else if (state == "started" && (task == "failed" || task == "cancelled")) {
      ++count.failed;
    } else {
      open = true;
    }
  }
  if (!any || open) return std::nullopt;
  return count;
}

// What the jobs not merged yet were sent with, all of them: the notice turn acts on their work,
// so it reaches no more than the runs that spawned them; none where every job is the user's. A
// task that never ran (cancelled while it waited) left no work: a cost row marks one that ran.
std::optional<int64_t> jobs_sender_reach(sqlite::Database& db, std::string_view agent_id, int64_t parent_id) {
  auto st = db.query(
      "SELECT k.sender_reach FROM tasks k JOIN swarm_children s ON k.thread_id = s.child_id\n"
      "             WHERE s.agent_id = ?1 AND s.parent_id = ?2 AND s.integrated_at IS NULL\n"
      "               AND k.sender_reach IS NOT NULL AND EXISTS(SELECT 1 FROM run_costs c WHERE c.task_id = k.id)",
      agent_id, parent_id);
  if (!st) return 0;
  std::optional<int64_t> reach;
  while (true) {
    auto row = st->step();
    if (!row) return 0;  // unread: kept as none, as an unread sender is
    if (!*row) break;
    reach = reach.value_or(approvals::kEveryGrant) & st->int64(0);
  }
  return reach;
}

}  // namespace

void announce_swarm_finished(core::Core& core, std::string_view agent_id, int64_t parent_id, bool no_secrets) {
  auto queued = core.with_db([&](sqlite::Database& db) -> std::optional<std::pair<run::Task, std::string>> {
    if (!clean_swarm_children(core, db)) return std::nullopt;
    auto idle = db.query_value<int64_t>(
        "SELECT archived = 0 AND NOT EXISTS(SELECT 1 FROM tasks k WHERE k.thread_id = t.id\n"
        "               AND k.status IN ('queued', 'running'))\n"
        "             FROM threads t WHERE t.id = ?1 AND t.agent_id = ?2",
        parent_id, agent_id);
    if (!idle || !*idle || **idle == 0) return std::nullopt;
    int64_t newest = 0;
    auto count = finished_jobs(db, agent_id, parent_id, newest);
    if (!count || count->done + count->failed == 0) return std::nullopt;
    auto announced = db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM tasks WHERE thread_id = ?1 AND source = ?2 AND created_at >= ?3)", parent_id,
        "swarm", newest);
    if (!announced || !*announced || **announced != 0) return std::nullopt;
    std::string text = fmt::format("Swarm jobs finished: {} done, {} failed. Call integrate, or fix failures.",
                                   count->done, count->failed);
    auto task = run::insert_task(db, agent_id, text, std::nullopt, parent_id, std::string("swarm"), no_secrets,
                                 run::own_run_sender(agent_id, jobs_sender_reach(db, agent_id, parent_id)));
    if (!task) return std::nullopt;
    return std::pair(std::move(*task), std::move(text));
  });
  if (!queued) return;
  chat::post_agent_message(core, agent_id, parent_id, "system", queued->second);
  core::wake_agent_loop_for_task(core, core::TaskEffect{queued->first.agent_id, run::serialize_task(queued->first)});
}

void announce_after_integration(core::Core& core, std::string_view agent_id, int64_t parent_id) {
  auto flag = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT no_secrets FROM tasks WHERE thread_id = ?1 ORDER BY id DESC LIMIT 1",
                                   parent_id);
  });
  announce_swarm_finished(core, agent_id, parent_id, flag && *flag && **flag != 0);
}

void announce_after_thread_task(core::Core& core, std::string_view agent_id, int64_t thread_id, bool no_secrets) {
  if (auto parent = parent_of_job(core, thread_id)) {
    announce_swarm_finished(core, agent_id, *parent, no_secrets);
    return;
  }
  auto has_jobs = core.with_db([&](sqlite::Database& db) {
    if (!ensure_swarm_children_table(db)) return false;
    auto v = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM swarm_children WHERE parent_id = ?1)", thread_id);
    return v && *v && **v != 0;
  });
  if (has_jobs) announce_swarm_finished(core, agent_id, thread_id, no_secrets);
}

void install_swarm_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::set_thread_task_cancel([](core::Core& core, std::string_view agent_id, int64_t thread_id, int64_t task_id) {
      announce_after_thread_task(core, agent_id, thread_id, goals::task_no_secrets(core, task_id));
    });
  });
}

rt::Task<void> start_swarm_child(SwarmStart start) {
  core::Core& core = *start.core;
  coding_git::WorktreeRequest request;
  request.thread_id = start.child_id;
  request.base_ref = start.parent_branch;
  request.fixed_start = std::pair(start.parent_branch, start.base_commit);
  auto preparing = coding_git::prepare_thread_worktree(start.core, std::move(request));
  auto prepared = co_await std::move(preparing);
  std::optional<std::string> failure;
  if (!prepared) {
    failure = prepared.error();
  } else {
    chat::ThreadPrompt prompt;
    prompt.agent_id = start.agent_id;
    prompt.content = start.prompt;
    prompt.thread_id = start.child_id;
    prompt.no_secrets = start.no_secrets;
    prompt.sender = start.sender;
    auto queued = chat::queue_thread_prompt(core, prompt);
    if (!queued) failure = queued.error();
  }
  if (failure) {
    set_swarm_child_state(core, start.child_id, "failed", failure);
    chat::post_agent_message(core, start.agent_id, start.child_id, "system",
                             fmt::format("The swarm job could not start: {}", *failure));
  } else {
    set_swarm_child_state(core, start.child_id, "started", std::nullopt);
  }
  mark_swarm_child_preparing(core.data_dir, start.child_id, false);
  if (auto parent = parent_of_job(core, start.child_id))
    announce_swarm_finished(core, start.agent_id, *parent, start.no_secrets);
}

}  // namespace pellakin::cloud
