#pragma once
// What hangs on a queued task once it is cancelled in the database, released in one place for
// every way a queued task is cancelled (its own cancel, its channel request's end, its chat's
// archive or delete, its goal's stop or pause).
#include <cstdint>
#include <optional>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::run {

// The card a cancelled task was held by for the owner's word. None for a card still being asked
// (`held_for` 0: its asker expires it) and for a task never held.
sqlite::Result<std::optional<int64_t>> held_card(sqlite::Database& db, int64_t task_id);

// Whether the chat's goal hears of the cancel. A goal that is itself stopping or pausing
// cancels its own turns while it still reads as working, and must not pause on them.
enum class GoalReport { told, not_told };

// Its place in the run gate, its usage hold and the owner's wait on it, its card held for the
// owner's word (read from its row: a caller that deletes the row expires the card itself, through
// core::report_held_card_dropped), its channel request, its workflow step, its swarm, its Telegram
// chat and its chat's goal. `announce` also publishes its "agent://task" (a caller that cancelled it
// inside its own transaction has done so).
void release_cancelled_task(core::Core& core, const Task& task, bool announce, GoalReport goal = GoalReport::told);

}  // namespace pellakin::run
