#pragma once
// A goal's ledger: its dated lines in `goal_events`, each published as "agent://goal_event" and
// mirrored, newest 500, into "goals/{id}.md" in the data folder; and the goal's own event.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/goals/goal_record.hpp"

namespace pellakin::goals {

// Stores one line (secrets masked, cut to 2048 bytes) under the caller's lock, inside its
// transaction where it has one; publish_goal_event announces it once that is committed.
sqlite::Result<GoalEvent> insert_goal_event(sqlite::Database& db, int64_t goal_id, std::optional<int64_t> task_id,
                                            std::string_view kind, std::string_view text,
                                            std::optional<int64_t> writer_reach = std::nullopt);
// Publishes a stored line and rewrites the goal's ledger file.
void publish_goal_event(core::Core& core, const GoalEvent& event);
// Appends one line (secrets masked, cut to 2048 bytes), publishes it and rewrites the file.
// Never fails its caller: a refused insert (no such goal) stores, publishes and writes nothing.
// `writer_reach`: what the run that wrote a note reached (none: the engine's or the user's line).
void add_goal_event(core::Core& core, int64_t goal_id, std::optional<int64_t> task_id, std::string_view kind,
                    std::string_view text, std::optional<int64_t> writer_reach = std::nullopt);
// Oldest first; below `before` (none: no bound); `limit` 1 to 500, 100 when none.
Result<std::vector<GoalEvent>> list_goal_events(core::Core& core, int64_t goal_id, std::optional<int64_t> before,
                                                std::optional<int64_t> limit);
// Publishes the goal as it is stored now and hands it back; none when it is gone or unreadable.
std::optional<Goal> emit_goal_event(core::Core& core, int64_t goal_id);

// The ledger file's text for the goal and its events (oldest first).
std::string ledger_text(const Goal& goal, const std::vector<GoalEvent>& events);
// "- [kind] text" of the 12 newest lines, oldest first, the last 3072 bytes kept. A line a run
// wrote that `within` (what the reading turn reaches: approvals::within_agent_reach) does not
// take for its own is one quoted line, told as that run's words; without `within` every line
// stands as written. The caller holds the database lock; a failed read gives the empty text.
std::string goal_ledger_tail(sqlite::Database& db, int64_t goal_id,
                             const std::function<bool(int64_t writer_reach)>& within = {});

// A line of the ledger a run wrote, with what that run reached.
struct LedgerWriter {
  int64_t id = 0;
  int64_t reach = 0;
};
// The lines runs wrote among those goal_ledger_tail read for the goal's turn `task_id` as it was
// queued (the 12 newest then), oldest first. The caller holds the lock.
sqlite::Result<std::vector<LedgerWriter>> ledger_tail_writers(sqlite::Database& db, int64_t goal_id, int64_t task_id);
// Once the owner allowed a turn on them: the lines runs wrote from `oldest` to `newest` reach
// `gained` too, so the goal's later turns are not asked about them again. The caller holds the lock.
sqlite::Result<void> widen_ledger_writers(sqlite::Database& db, int64_t goal_id, int64_t oldest, int64_t newest,
                                          int64_t gained);

}  // namespace pellakin::goals
