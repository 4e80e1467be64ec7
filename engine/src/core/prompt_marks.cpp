#include "engine/src/core/prompt_marks.hpp"

namespace pellakin::core {

void set_task_effort(EffortMap& map, int64_t task_id, const std::optional<EffortChoice>& choice) {
  if (!choice) return;
  if (choice->level != "low" && choice->level != "medium" && choice->level != "high") return;
  std::lock_guard guard(map.lock);
  map.by_task[task_id] = *choice;
}

void forget_task_effort(EffortMap& map, int64_t task_id) {
  std::lock_guard guard(map.lock);
  map.by_task.erase(task_id);
}

std::optional<EffortChoice> task_effort(EffortMap& map, int64_t task_id) {
  std::lock_guard guard(map.lock);
  auto it = map.by_task.find(task_id);
  if (it == map.by_task.end()) return std::nullopt;
  return it->second;
}

void locked_set_insert(PendingPromptSet& set, int64_t task_id) {
  std::lock_guard guard(set.lock);
  set.ids.insert(task_id);
}

}  // namespace pellakin::core
