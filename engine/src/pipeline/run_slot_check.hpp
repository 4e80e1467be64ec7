#pragma once
// Whether an agent's queue may start runs now and how many of its runs may go side by side, and
// the claim query that picks its next queued task.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/src/core/core_handle.hpp"

namespace pellakin::pipeline {

struct SlotAnswer {
  bool may_start = true;
  int64_t slots = 1;  // 1..6
  bool operator==(const SlotAnswer&) const = default;
};

// Not now while the agent has a live usage hold; not now for an agent being stopped, after its queued tasks
// are cancelled through `cancel_queued`; else one slot, or the coding settings' parallel runs
// (1..6, 0 counting as 1) for an agent whose coding is on. An agent that cannot be read gets one.
SlotAnswer run_slot_check(core::Core& core, std::string_view agent_id,
                          const std::function<void(std::string_view agent_id)>& cancel_queued);

// The number of slots the agent's settings allow, from its coding switch and parallel runs.
int64_t parallel_slots(bool coding_enabled, int64_t parallel_runs);

// The SQL expression of the folder a task of thread alias `alias` works in: the thread's ready
// worktree, else NULL (the agent's main workspace). Two tasks share a folder when theirs are
// both NULL or equal.
std::string workspace_key(std::string_view alias);

// "SELECT t.id FROM tasks t ..." with ?1 the agent id and ?2 its slots: the agent's first queued
// task not held for the owner's word (queue_order, then id) while fewer than ?2 of its tasks run
// and none of its running tasks works in the same folder (a thread's ready worktree, else the
// agent's main workspace).
std::string next_queued_task_sql();

}  // namespace pellakin::pipeline
