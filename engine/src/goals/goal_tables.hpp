#pragma once
// The engine-state tables of the goals, kept beside the engine state (keyed by its owner, as the
// task live records are), each behind its own lock and never held with the database lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/src/core/core.hpp"
#include "engine/src/core/locked.hpp"
#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::goals {

struct GoalTables {
  // Running task id -> the items its run has leased (the per-turn limit).
  core::Locked<std::map<int64_t, int64_t>> item_counter;
  // Goal ids the next stop of their chat leaves running (once).
  core::Locked<std::set<int64_t>> spare_set;
  // Running task id -> why its run is being stopped ("yield", "wall", "iteration").
  core::Locked<std::map<int64_t, std::string>> stop_reasons;
  // Ids of tasks the owner queued into a goal's chat.
  core::Locked<std::set<int64_t>> owner_tasks;
  // Running task id -> the abort of its goal iteration timer.
  core::Locked<std::map<int64_t, rt::StopSignalPtr>> iteration_timers;
  // Held for each ledger file write, so two writes never interleave on the temporary file.
  std::mutex ledger_file_lock;
};

// The tables of this engine state, made empty on first use.
GoalTables& goal_tables(core::Core& core);

// What the run's end takes out of the tables: its stop reason and whether the owner queued it;
// its item count and iteration timer are dropped (the timer aborted).
struct RunGoalMarks {
  std::optional<std::string> stop_reason;
  bool owner_task = false;
};
RunGoalMarks take_run_goal_marks(core::Core& core, int64_t task_id);

// Aborts and drops the task's iteration timer, when it has one.
void abort_iteration_timer(core::Core& core, int64_t task_id);

}  // namespace pellakin::goals
