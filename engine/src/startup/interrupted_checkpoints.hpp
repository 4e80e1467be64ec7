#pragma once
// A turn the engine's stop or crash cut off: the steps that follow a turn are taken at the next
// opening, before any new turn may touch the folder. After its "before" checkpoint its "after" is
// taken, so the turn can be taken back; the index flags it set, packs of objects it wrote that
// name objects by ids not theirs and what git kept of an operation the turn left it in are taken
// out (before that "after"); a sandboxed turn's repositories made below its folder have
// their program keys taken out (first of all) and its remote-tracking refs are checked and put
// back: as after a turn, told in its chat.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::startup {

struct InterruptedTurn {
  int64_t task_id = 0;
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::optional<std::string> before;      // its "before" checkpoint, where it has no "after"
  std::optional<std::string> operations;  // its stored operation state at start (operation_state_bytes)
  std::optional<std::string> tracking;    // its stored starting tracking refs (stored_tracking_refs_bytes)
  // Its folder and the git folders below it as it began (text::length_fields): those it made are held.
  std::optional<std::string> git_folders;
  // Whether an earlier engine stored them, without the git folders inside them.
  bool git_folders_outer_only = false;
  std::optional<int64_t> written_since;  // seconds: what was written since may be the turn's
  std::optional<std::string> index_flags;  // its index's flagged entries at start (flagged_entries_of)
  // Seconds: when the turn was cut (the stop's time, else the engine's last write for it). What
  // changed after is the user's doing since, and is left.
  std::optional<int64_t> cut_at;
};

// The running tasks with a "before" checkpoint and no "after", or with a stored state of their
// start: read before the repair fails them.
std::vector<InterruptedTurn> interrupted_checkpointed_turns(sqlite::Database& db);

// Each turn's "after" checkpoint of its chat's folder as it is now, with the size of the change,
// on its row. One that cannot be made is left without (its restore says so). Its tracking refs
// the run moved to what the remote does not hold are put back, the chat told. From a thread that
// runs no runtime work.
void record_interrupted_checkpoints(const core::CorePtr& core, std::vector<InterruptedTurn> turns);

}  // namespace pellakin::startup
