#include "engine/src/coding_git/prompt_queue.hpp"

namespace pellakin::coding_git {

Result<std::optional<int64_t>> link_reply_to(sqlite::Database& db, int64_t message_id, int64_t target_id,
                                             const std::string& agent_id, std::optional<int64_t> thread_id) {
  auto linked = db.query_value<std::optional<int64_t>>(
      "UPDATE messages SET reply_to = ?2 WHERE id = ?1 AND EXISTS "
      "(SELECT 1 FROM messages WHERE id = ?2 AND agent_id = ?3 AND thread_id IS ?4) RETURNING reply_to",
      message_id, target_id, agent_id, thread_id);
  if (!linked) return std::unexpected(linked.error().message);
  if (!*linked) return std::optional<int64_t>();
  return **linked;
}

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

}  // namespace pellakin::coding_git
