#pragma once
// What queueing a prompt records in the engine state beside its rows: the reasoning effort of
// the new task, and the mark of a waiting prompt.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace pellakin::core {

struct EffortChoice {
  std::string level;   // "low", "medium" or "high"
  bool exact = false;  // use the level as given
  bool operator==(const EffortChoice&) const = default;
};

// Task id -> chosen effort, read when the task's run starts. One lock, held per operation.
struct EffortMap {
  std::mutex lock;
  std::map<int64_t, EffortChoice> by_task;
};

// Remembers the effort for the task; no choice, or a level other than the three, changes nothing.
void set_task_effort(EffortMap& map, int64_t task_id, const std::optional<EffortChoice>& choice);
void forget_task_effort(EffortMap& map, int64_t task_id);
std::optional<EffortChoice> task_effort(EffortMap& map, int64_t task_id);

// Task ids of prompts that wait to be claimed.
struct PendingPromptSet {
  std::mutex lock;
  std::set<int64_t> ids;
};

void locked_set_insert(PendingPromptSet& set, int64_t task_id);

}  // namespace pellakin::core
