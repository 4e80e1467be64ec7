#pragma once
// A batch goal's items: their de-duplication key, the limits of an addition, the insertion, and
// the lease, completion and failure a run reports through its tools.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/goals/goal_record.hpp"

namespace pellakin::goals {

inline constexpr std::size_t kItemsPerCall = 500;
inline constexpr int64_t kItemsPerGoal = 10000;

// Web addresses normalised (scheme and host lower-cased, fragment and one trailing slash
// dropped, query pieces sorted); other texts trimmed, case kept.
std::string goal_item_key(std::string_view text);

// "At most 500 items per call", "A goal holds at most 10000 items", or the database's text.
// The caller holds the database lock.
Status check_goal_item_room(sqlite::Database& db, int64_t goal_id, std::size_t n);

struct ItemsAdded {
  int64_t added = 0;
  int64_t duplicates = 0;
  int64_t total = 0;
};
// Blank texts skipped; each other becomes a pending item unless its key is there already. The
// caller holds the database lock. `adder_reach`: what the run that added them reached (none: the
// user's).
sqlite::Result<ItemsAdded> insert_goal_items(sqlite::Database& db, int64_t goal_id, const std::vector<std::string>& texts,
                                             std::optional<int64_t> adder_reach = std::nullopt);

// The items runs added that a turn of the goal may work on (the pending ones and the one leased
// to it), oldest first, each with what the run that added it reached.
struct RunAddedItem {
  int64_t id = 0;
  std::string input;
  int64_t reach = 0;
};
sqlite::Result<std::vector<RunAddedItem>> run_added_items(sqlite::Database& db, int64_t goal_id, int64_t task_id);
// Once the owner allowed the turn `task_id` on them: the items it was judged by (those up to
// `newest` of run_added_items) reach `gained` too, so the goal's later turns are not asked about
// them again; items already done or another turn's stay as they were. The caller holds the lock.
sqlite::Result<void> widen_run_added_items(sqlite::Database& db, int64_t goal_id, int64_t task_id, int64_t newest,
                                           int64_t gained);

struct LeasedItem {
  int64_t id = 0;
  std::string input;
  int64_t attempts = 0;
};
// The first pending item (by id) becomes the task's, in one statement. The caller holds the lock.
sqlite::Result<std::optional<LeasedItem>> lease_next_goal_item(sqlite::Database& db, int64_t goal_id, int64_t task_id);

Result<int64_t> count_open_goal_items(core::Core& core, int64_t goal_id);
// The number of open items after marking the task's item done.
Result<int64_t> complete_goal_item(core::Core& core, const Goal& goal, int64_t task_id, int64_t item_id,
                                   const Json& result);
// Whether the item will be tried again. `writer_reach`: what the run that gave the reason reached
// (none: the engine's own reason), kept with the ledger line that tells it.
Result<bool> fail_goal_item(core::Core& core, const Goal& goal, int64_t task_id, int64_t item_id,
                            std::string_view error, bool retry, std::optional<int64_t> writer_reach);

}  // namespace pellakin::goals
