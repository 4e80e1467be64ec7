#pragma once
// The end steps of a run, each on its own: the final status, the agent going idle, the clean-up
// of the registries that hold the task, and the last run error. None reports an error to its
// caller unless it returns one; each takes only the lock it needs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/task_outcome.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/run/run_engine.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::run {

// The caller holds the database lock. None when there is no such task.
sqlite::Result<std::optional<Task>> set_task_status(sqlite::Database& db, int64_t task_id, std::string_view status);
// Idle with no active run, unless a task of the agent other than `task_id` is running (none).
sqlite::Result<std::optional<agent::Agent>> set_agent_idle_if_done(sqlite::Database& db, std::string_view agent_id,
                                                                   int64_t task_id);
// set_agent_idle_if_done under the lock, then `agent://agent` for an agent that went idle.
void mark_agent_idle(core::Core& core, std::string_view agent_id, int64_t task_id);
// False when another task of the agent runs, or on a database error.
bool no_other_run_running(core::Core& core, std::string_view agent_id, int64_t task_id);
bool no_other_run_running(sqlite::Database& db, std::string_view agent_id, int64_t task_id);
void delete_budget_reservation(core::Core& core, int64_t task_id);
// What the steps after a turn compare with, kept on the task's row while it runs: once they ran,
// or the run ended without them, nothing is left for the next start to settle.
sqlite::Result<int> forget_turn_start(sqlite::Database& db, int64_t task_id);
// Drops the run's entry of the run token table.
void remove_run_entry(core::Core& core, int64_t task_id);
// Whether the service handed the run over (false on a database error).
bool is_connector_run(core::Core& core, int64_t task_id);

// Redacted and cut to 300 characters; entries older than an hour dropped and at most 500 kept.
void record_run_error(core::Core& core, int64_t task_id, std::string_view text);
using pipeline::run_error_of;

// The pipeline's cut, used here for run errors.
using pipeline::truncate_with_ellipsis;

// The reason a stop was asked for the task's run (`stop_reasons`), taken out: every end of a
// run takes it, so the table holds only runs that are still going.
std::optional<std::string> take_stop_reason(core::Core& core, int64_t task_id);

// The task's live-run entry, taken out of the map.
std::optional<core::LiveTurn> take_live_run(core::Core& core, int64_t task_id);
// The task no longer holds its agent in a usage hold.
void drop_hold_task(core::Core& core, int64_t task_id);
// What the run engine keeps per task between its tries (the outage retry count) is dropped.
void forget_task_state(core::Core& core, int64_t task_id);
// The task leaves the set of tasks whose owner chose to wait for their hold.
void release_waiting_task(core::Core& core, int64_t task_id);
// A held task goes back to "queued": `agent://task` when a row changed, then the usage holds.
void requeue_held_task(core::Core& core, int64_t task_id);

// Messages meant for the run that never reached it: queued again as the agent's next tasks in
// the same chat (a refusal told as "Not delivered, it could not be queued after the run ({}): {}"),
// or, for a run the service handed over, the note "Not delivered, the run ended first: {}". A cancelled run queues nothing (the person stopped it): each text gets the note
// "Not delivered, the run was cancelled: {}".
void deliver_late_messages(core::Core& core, const RunEngine& engine, std::string_view agent_id, int64_t task_id,
                           std::optional<int64_t> thread_id, const std::vector<std::string>& texts,
                           bool cancelled = false);

}  // namespace pellakin::run
