#include "engine/src/run/run_queue.hpp"

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <vector>

#include "base/rt/run_on_runtime.hpp"
#include "base/sqlite/column.hpp"

#include "engine/src/core/effects.hpp"
#include "engine/src/core/pending_run_queue.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/run/run_body.hpp"
#include "engine/src/run/run_watcher.hpp"
#include "engine/src/run/spawned_task.hpp"
#include "engine/src/run/task_event.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::run {
namespace {

namespace asio = rt::asio;

const std::string& claim_sql() {
  static const std::string sql = fmt::format("UPDATE tasks SET status = 'running' WHERE id = ({}) RETURNING {}",
                                             pipeline::next_queued_task_sql(), TASK_COLUMNS);
  return sql;
}

const std::string& candidate_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM tasks WHERE id = ({})", TASK_COLUMNS, pipeline::next_queued_task_sql());
  return sql;
}

std::optional<Task> read_task(core::Core& core, const std::string& sql, std::string_view agent_id, int64_t slots) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<Task> {
    auto st = db.cached(sql);
    if (!st) return std::nullopt;
    auto task = query_row_task(**st, agent_id, slots);
    if (!task) return std::nullopt;
    if (auto done = (*st)->step(); !done) return std::nullopt;
    return std::move(*task);
  });
}

// A plain read: no write lock, no agent record, no slot check.
bool has_queued_task(core::Core& core, std::string_view agent_id) {
  return core.with_db([&](sqlite::Database& db) {
    auto st = db.cached("SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND status = 'queued')");
    if (!st || !(*st)->bind(1, agent_id)) return true;  // unsure: the full look decides
    auto row = (*st)->step();
    return !row || !*row || (*st)->int64(0) != 0;
  });
}

bool is_first_served(core::Core& core, int64_t task_id) {
  std::lock_guard lock(core.prompt_task_ids.lock);
  return core.prompt_task_ids.ids.contains(task_id);
}

// A run and its watcher as the loop keeps them; dropping the loop aborts both.
struct StartedRun {
  std::shared_ptr<AbortHandle> run;
  std::shared_ptr<AbortHandle> watcher;
  std::shared_ptr<std::atomic<bool>> watcher_done;
};

struct StartedRuns {
  std::vector<StartedRun> items;
  StartedRuns() = default;
  StartedRuns(const StartedRuns&) = delete;
  StartedRuns& operator=(const StartedRuns&) = delete;
  ~StartedRuns() {
    for (auto& s : items) {
      s.run->abort();
      s.watcher->abort();
    }
  }
  void prune() {
    std::erase_if(items, [](const StartedRun& s) { return s.watcher_done->load(); });
  }
};

// Withdraws the loop from the gate however it leaves its wait.
struct WaitGuard {
  std::shared_ptr<core::RunGate> gate;
  core::GateWait wait;
  ~WaitGuard() { gate->drop_wait(wait); }
};

void start_run(core::CorePtr core, const std::string& agent_id, Task task, core::RunSlot slot,
               const std::shared_ptr<core::Notify>& wake, const std::shared_ptr<const RunEngine>& engine,
               StartedRuns& runs) {
  forget_first_served(*core, task.id);
  emit_task_event(*core, task);
  std::optional<int64_t> thread_id = task.thread_id;
  int64_t task_id = task.id;
  auto run = spawn_abortable(run_claimed_task(core, std::move(task), std::move(slot), engine));
  auto watcher_done = std::make_shared<std::atomic<bool>>(false);
  auto watch = fail_task_run(core, agent_id, thread_id, task_id, std::move(run.join), wake, engine);
  auto marked = [](std::shared_ptr<std::atomic<bool>> flag, rt::Task<void> inner) -> rt::Task<void> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Mark() { flag->store(true); }
    } mark{std::move(flag)};
    co_await std::move(inner);
  };
  auto watcher = spawn_abortable(marked(watcher_done, std::move(watch)));
  runs.items.push_back({run.abort, watcher.abort, watcher_done});
}

// `queued`: whether the agent has a task queued, when the caller has just read it.
rt::Task<void> drive_agent_queue(core::CorePtr core, std::string agent_id, std::shared_ptr<core::Notify> wake,
                                 std::shared_ptr<const RunEngine> engine, std::optional<bool> queued) {
  auto gate = core->run_slots;
  StartedRuns runs;
  WaitGuard guard{gate, {}};
  auto& wait = guard.wait;
  // Most loops start with nothing queued: the full look (slot check, claim) waits for the first
  // wake-up. A task queued after the read leaves its wake-up kept for this wait.
  if (!(queued ? *queued : has_queued_task(*core, agent_id))) co_await wake->async_wait();
  for (;;) {
    runs.prune();
    for (;;) {  // steps 2-5: claim while something can start
      std::optional<Task> claimed;
      core::RunSlot slot;
      if (gate->limit() == 0) {
        claimed = claim_next_task(*core, agent_id, *engine);
        if (claimed) slot = gate->take();
      } else {
        gate->drop_wait(wait);
        bool traced = false;
        for (;;) {
          auto answer = slot_check_of(*engine, *core, agent_id);
          if (!answer.may_start) break;
          auto candidate = read_task(*core, candidate_sql(), agent_id, answer.slots);
          if (!candidate) break;
          bool first = is_first_served(*core, candidate->id);
          gate->acquire(wait, candidate->id, first);
          if (wait.state != core::GateWait::State::granted && !traced) {
            traced = true;
            core::write_trace_line(
                *core, "run.wait", agent_id,
                fmt::format("task {} waits for a free run slot ({} ahead)", candidate->id, gate->waiters_ahead(wait.seq)));
          }
          if (wait.state != core::GateWait::State::granted) {
            // The slot is only looked at after the race, so a wake that wins cannot lose it.
            co_await rt::race(wake->async_wait(), wait.slot.wait_ready());
            if (!wait.slot.ready()) continue;  // woken: look again, keeping the waiter entry
            if (!wait.slot.recv_blocking().value_or(false)) {
              wait.state = core::GateWait::State::none;  // the gate went away
              break;
            }
          }
          slot = gate->claim_grant(wait);
          claimed = claim_next_task(*core, agent_id, *engine);
          if (!claimed) slot.release();  // handed on at once
          break;
        }
      }
      if (!claimed) break;
      if (engine->hold_at_start && engine->hold_at_start(*core, *claimed)) {
        slot.release();
        continue;
      }
      start_run(core, agent_id, std::move(*claimed), std::move(slot), wake, engine, runs);
    }
    gate->drop_wait(wait);
    co_await wake->async_wait();
  }
}

}  // namespace

pipeline::SlotAnswer slot_check_of(const RunEngine& engine, core::Core& core, std::string_view agent_id) {
  if (engine.slot_check) return engine.slot_check(core, agent_id);
  return pipeline::run_slot_check(core, agent_id, [&](std::string_view id) {
    if (engine.cancel_queued_tasks) engine.cancel_queued_tasks(core, id);
  });
}

std::optional<Task> claim_next_task(core::Core& core, std::string_view agent_id, const RunEngine& engine) {
  // The loop looks again after every claim and wake-up, mostly with nothing queued: a read then
  // answers without the slot check and without taking the write lock for an update of no row.
  if (!has_queued_task(core, agent_id)) return std::nullopt;
  auto answer = slot_check_of(engine, core, agent_id);
  if (!answer.may_start) return std::nullopt;
  return read_task(core, claim_sql(), agent_id, answer.slots);
}

void forget_first_served(core::Core& core, int64_t task_id) {
  std::lock_guard lock(core.prompt_task_ids.lock);
  core.prompt_task_ids.ids.erase(task_id);
}

void spawn_run_queue(core::Core& core, std::string_view agent_id, std::shared_ptr<const RunEngine> engine,
                     std::optional<bool> queued) {
  auto owner = core.weak_from_this().lock();
  std::string id(agent_id);
  auto wake = core.run_loop_notifiers.with([&](auto& map) {
    auto& slot = map[id];
    if (!slot) slot = std::make_shared<core::Notify>();
    return slot;
  });
  if (!owner) return;  // an engine state not owned by a pointer cannot hold loops
  core::forget_deferred_run_queue(core, agent_id);  // this loop stands for it
  stop_run_queue(core, agent_id);
  auto loop = spawn_abortable(drive_agent_queue(owner, id, wake, std::move(engine), queued));
  auto join = std::make_shared<core::OneShotReceiver<bool>>(std::move(loop.join));
  auto abort = loop.abort;
  core.run_loop_stops.with([&](auto& map) {
    map[id] = [abort, join] {
      abort->abort();
      (void)join->recv_blocking();
    };
  });
}

void spawn_run_queues_at_open(core::Core& core, const std::vector<std::string>& agent_ids) {
  // The wake-ups and the deferrals exist before the read: a task queued after it wakes the
  // agent, which starts its deferred loop, and the wake-up is kept for that loop.
  core.run_loop_notifiers.with([&](auto& map) {
    for (const auto& id : agent_ids)
      if (auto& slot = map[id]; !slot) slot = std::make_shared<core::Notify>();
  });
  for (const auto& id : agent_ids) core::defer_run_queue(core, id);
  auto read = core.with_db([](sqlite::Database& db) {
    return sqlite::query_column<std::string>(db, "SELECT DISTINCT agent_id FROM tasks WHERE status = 'queued'");
  });
  std::optional<std::set<std::string>> queued;
  if (read) queued.emplace(read->begin(), read->end());  // else each loop starts and reads for itself
  // Only the agents with work start a loop now. All from one runtime thread: spawned from the
  // opening thread, each loop's start woke an idle runtime thread, and the wake-ups fought over
  // the scheduler's lock.
  rt::run_on_runtime([&] {
    for (const auto& id : agent_ids) {
      if (queued && !queued->contains(id)) continue;
      core::start_deferred_run_queue(core, id, queued ? std::optional<bool>(true) : std::nullopt);
    }
  });
}

void stop_run_queue(core::Core& core, std::string_view agent_id) {
  core::forget_deferred_run_queue(core, agent_id);
  auto stop = core.run_loop_stops.with([&](auto& map) -> std::function<void()> {
    auto it = map.find(std::string(agent_id));
    if (it == map.end()) return {};
    auto f = std::move(it->second);
    map.erase(it);
    return f;
  });
  if (stop) rt::submit_blocking(std::move(stop));
}

void stop_run_queues(core::Core& core) {
  core::forget_deferred_run_queues(core);  // a wake-up from here on starts no loop
  auto stops = core.run_loop_stops.with([](auto& map) { return std::exchange(map, {}); });
  for (auto& [id, stop] : stops) stop();
}

std::function<void(core::Core&, std::string_view, std::optional<bool>)> run_queue_starter(RunEngine engine) {
  auto shared = std::make_shared<const RunEngine>(std::move(engine));
  return [shared](core::Core& core, std::string_view agent_id, std::optional<bool> queued) {
    spawn_run_queue(core, agent_id, shared, queued);
  };
}

// test seam
void install_run_engine(core::Core& core, RunEngine engine) { core.run_queue_starter = run_queue_starter(std::move(engine)); }

}  // namespace pellakin::run
