#pragma once
// The cost row a finished run leaves in run_costs: its tokens from the task row, its kind and
// status, the context size, the prompt-cache lifetime and whether the resumed session found its
// cache cold. The connector reports these rows; the budget gate and the restart checks read them,
// and a swarm job's state takes a cancelled task with a row as one that ran.
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/run/task_live_record.hpp"

namespace pellakin::run {

// The run resumed a session but less than half of its first prompt (or under three quarters of
// the session's earlier context) came from the cache, on a first prompt of 20,000 tokens or more.
bool cold_start_of(const TurnStats& stats);

// Writes (or updates) the task's row; statuses other than done, failed and cancelled write
// nothing. A row marked cold stays cold, `reported_at` stays, and an absent last request time
// keeps the stored one. Hold the database lock; the database's refusal is returned, so that the
// run's end is written again rather than left without its row.
sqlite::Result<void> record_run_cost(sqlite::Database& db, const Task& task, std::string_view status,
                                     const TurnStats& stats);

// An imported database's runs that the archive caught running: each gets its row as a cancelled
// run with the tokens counted so far, so that it reads as one that started (its chat's job state
// too), marked reported, as this engine ran none of it, and dated by the task's creation. Call
// before the import cancels them.
sqlite::Result<void> record_runs_cancelled_by_import(sqlite::Database& db);

}  // namespace pellakin::run
