#include "engine/src/workflows/scheduler.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <unordered_set>

#include "base/core/clock.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/workflows/followups.hpp"
#include "engine/src/workflows/routine_runs.hpp"
#include "engine/src/workflows/routines.hpp"
#include "engine/src/workflows/waits.hpp"
#include "engine/src/workflows/workflow_waits.hpp"

namespace pellakin::workflows {
namespace {

struct TickSnapshot {
  std::vector<Routine> routines;
  std::unordered_set<int64_t> active;  // a queued or running task
  std::unordered_set<int64_t> queued;
  std::unordered_set<std::string> hidden_agents;
};

template <class T>
sqlite::Result<std::unordered_set<T>> column_set(sqlite::Database& db, std::string_view sql) {
  auto st = db.query(sql);
  if (!st) return std::unexpected(st.error());
  std::unordered_set<T> out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    out.insert(st->template get<T>(0));
  }
}

sqlite::Result<TickSnapshot> take_snapshot(sqlite::Database& db) {
  TickSnapshot snap;
  auto routines = load_routines(db);
  if (!routines) return std::unexpected(routines.error());
  snap.routines = std::move(*routines);
  auto active = column_set<int64_t>(
      db, "SELECT DISTINCT routine_id FROM tasks WHERE routine_id IS NOT NULL AND status IN ('queued', 'running')");
  if (!active) return std::unexpected(active.error());
  snap.active = std::move(*active);
  auto queued =
      column_set<int64_t>(db, "SELECT DISTINCT routine_id FROM tasks WHERE routine_id IS NOT NULL AND status = 'queued'");
  if (!queued) return std::unexpected(queued.error());
  snap.queued = std::move(*queued);
  auto hidden = column_set<std::string>(db, "SELECT id FROM agents WHERE hidden = 1");
  if (!hidden) return std::unexpected(hidden.error());
  snap.hidden_agents = std::move(*hidden);
  return snap;
}

struct DueRoutine {
  const Routine* routine = nullptr;
  bool blocked = false;
};

// Why the routine is not started this pass, or nothing.
std::optional<std::string> skip_reason(const TickSnapshot& snap, const DueRoutine& due, bool startup) {
  const Routine& r = *due.routine;
  if (snap.hidden_agents.contains(r.agent_id)) return "The agent is hidden";
  if (startup && r.missed_policy != "run-once") return "Missed while the app was closed";
  if (due.blocked) return r.limit_policy == "skip" ? "The previous run is still going" : "A run is already queued";
  return std::nullopt;
}

// Stores the routine's times; the stored routine when the store went through.
std::optional<Routine> store_times(core::Core& core, const Routine& r, std::optional<int64_t> next,
                                   std::optional<int64_t> last) {
  auto stored = core.with_db([&](sqlite::Database& db) { return store_routine_run_times(db, r.id, next, last); });
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

void run_due_routine(core::Core& core, const TickSnapshot& snap, const DueRoutine& due, int64_t now, bool startup) {
  const Routine& r = *due.routine;
  const std::string_view source = startup ? "catchup" : "schedule";
  const auto next = next_routine_run(r, now);
  if (auto reason = skip_reason(snap, due, startup)) {
    record_routine_outcome(core, r.id, source, "skipped", *reason);
    if (auto stored = store_times(core, r, next, std::nullopt)) emit_routine(core, *stored);
    return;
  }
  // The next run is stored before the run is queued: a routine whose times cannot be stored
  // would otherwise be queued again on every pass.
  auto moved = core.with_db([&](sqlite::Database& db) { return store_routine_run_times(db, r.id, next, std::nullopt); });
  if (!moved) {
    record_routine_outcome(core, r.id, source, "skipped", fmt::format("Could not queue: {}", moved.error().message));
    return;
  }
  auto task = chat::queue_user_message(core, r.agent_id, r.prompt, r.id, run::own_run_sender(r.agent_id, r.sender_reach));
  if (!task) {
    record_routine_outcome(core, r.id, source, "skipped", fmt::format("Could not queue: {}", task.error()));
    if (*moved) emit_routine(core, **moved);
    return;
  }
  (void)core.with_db(
      [&](sqlite::Database& db) { return record_routine_run(db, r.id, task->id, source, std::nullopt, std::nullopt); });
  auto stamped = core.with_db([&](sqlite::Database& db) { return store_routine_last_run(db, r.id, now); });
  if (stamped && *stamped) emit_routine(core, **stamped);
  wake_waits_for_routine(core, r.agent_id, r.id, r.name.value_or(r.prompt));
}

}  // namespace

TickClock system_tick_clock() {
  return TickClock{
      [] { return now_unix_ms(); },
      [](std::chrono::milliseconds wait) -> rt::Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
      },
  };
}

void start_due_routines(core::Core& core, int64_t now, bool startup) {
  auto snap = core.with_db([](sqlite::Database& db) { return take_snapshot(db); });
  if (!snap) return;
  // Every decision on a blocking run is taken from the snapshot, before anything of this pass is queued.
  std::vector<DueRoutine> due;
  for (const auto& r : snap->routines) {
    if (auto recounted = r.enabled ? next_run_recounted(r.schedule, r.next_run_at, now) : std::nullopt) {
      if (auto stored = store_times(core, r, recounted, std::nullopt)) emit_routine(core, *stored);
      continue;
    }
    if (!r.enabled || r.next_run_at > now) continue;
    bool blocked = r.limit_policy == "skip" ? snap->active.contains(r.id) : snap->queued.contains(r.id);
    due.push_back(DueRoutine{&r, blocked});
  }
  bool any_followup = false;
  for (const auto& d : due) {
    any_followup = any_followup || (d.routine->name && *d.routine->name == followup_name);
    run_due_routine(core, *snap, d, now, startup);
  }
  if (any_followup) emit_followups(core);
}

void clean_stale_attachments(core::Core& core, int64_t now_ms) {
  auto gone = core.with_db([&](sqlite::Database& db) -> Result<std::vector<chat::Attachment>> {
    auto st = db.query(fmt::format("DELETE FROM attachments WHERE message_id IS NULL AND created_at < ?1 RETURNING {}",
                                   chat::attachment_columns),
                       now_ms - stale_attachment_ms);
    if (!st) return fail(st.error().message);
    std::vector<chat::Attachment> rows;
    while (true) {
      auto has = st->step();
      if (!has) return fail(has.error().message);
      if (!*has) return rows;
      auto row = chat::attachment_from_row(*st);
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
    }
  });
  if (!gone) return;
  chat::delete_attachment_files(core.data_dir, *gone);
}

rt::Task<void> scheduler_tick(core::CorePtr core, TickClock clock) {
  // The passes do database work: they run on the blocking pool, one after the other. A pass
  // whose time is behind the previous pass's finds the clock gone back.
  int64_t previous_now = 0;
  auto pass = [&](bool startup, bool cleanup) {
    return rt::run_blocking([&core, &clock, &previous_now, startup, cleanup] {
      if (cleanup) clean_stale_attachments(*core, clock.now_ms());
      const int64_t now = clock.now_ms();
      start_due_routines(*core, now, startup);
      SchedulePass kind = SchedulePass::ordinary;
      if (startup) kind = SchedulePass::startup;
      else if (now < previous_now) kind = SchedulePass::clock_back;
      previous_now = now;
      advance_due_workflows(*core, now, kind);
    });
  };
  // Named first: g++ 12 destroys a temporary inside a co_await twice.
  auto startup_pass = pass(true, false);
  (void)co_await std::move(startup_pass);
  for (int count = 0;; count = (count + 1) % cleanup_every_passes) {
    auto ordinary_pass = pass(false, count == 0);
    (void)co_await std::move(ordinary_pass);
    auto pause = clock.sleep(tick_interval);
    co_await std::move(pause);
  }
}

}  // namespace pellakin::workflows
