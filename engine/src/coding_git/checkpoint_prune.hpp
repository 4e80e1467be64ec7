#pragma once
// Which checkpoints are kept: the newest of each chat, none past 30 days; the others lose their refs
// (in the checkout and its nested repositories) and their columns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::coding_git {

// The checkpoint of `task_id` in `folder` (as create_task_checkpoint, in the data folder's
// private index folder) that the prune follows: the agent's tasks it puts past keeping whose refs
// lie in the same folder lose them in its steps, and their two columns once it is made, so the
// prune after it has nothing of theirs to start.
rt::Task<Result<Checkpoint>> create_pruning_checkpoint(core::CorePtr core, std::string agent_id, int64_t task_id,
                                                      std::string folder, std::optional<std::vector<std::string>> extra,
                                                      std::string label, CheckpointGate gate = std::nullopt);

// Deletes both refs of each task, 100 tasks to one `update-ref --stdin`, one at a time when
// that fails, in the checkout and in each nested repository it has. Never fails outward.
rt::Task<void> delete_checkpoint_refs(std::string folder, std::string agent_id, std::vector<int64_t> task_ids);

// The refs of the tasks in the chat's folder, else in the agent's workspace.
rt::Task<void> drop_task_checkpoints(core::CorePtr core, agent::Agent agent, std::optional<int64_t> thread_id,
                                     std::vector<int64_t> task_ids);

// Keeps the 50 newest checkpointed tasks of each chat and none older than 30 days: the others
// lose their refs and their two checkpoint columns. `agent_id` limits the choice to one agent.
rt::Task<void> prune_checkpoints(core::CorePtr core, std::optional<std::string> agent_id);

}  // namespace pellakin::coding_git
