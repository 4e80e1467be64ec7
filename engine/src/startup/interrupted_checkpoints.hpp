#pragma once
// A turn the engine's stop or crash cut off after its "before" checkpoint: its "after" is taken
// at the next opening, before any new turn may touch the folder, so the turn can be taken back.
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
  std::string before;
};

// The running tasks with a "before" checkpoint and no "after": read before the repair fails them.
std::vector<InterruptedTurn> interrupted_checkpointed_turns(sqlite::Database& db);

// Each turn's "after" checkpoint of its chat's folder as it is now, with the size of the change,
// on its row. One that cannot be made is left without (its restore says so). From a thread that
// runs no runtime work.
void record_interrupted_checkpoints(const core::CorePtr& core, std::vector<InterruptedTurn> turns);

}  // namespace pellakin::startup
