#pragma once
// What queueing a prompt on a thread records beside the message: the message it answers, the
// reasoning effort of the new task, and the mark of a waiting prompt.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::coding_git {

// Links the message to the one it answers, when that is a message of the same agent in the same
// thread (two messages outside any thread count as one thread); the stored link, or nothing
// when the target was not acceptable.
Result<std::optional<int64_t>> link_reply_to(sqlite::Database& db, int64_t message_id, int64_t target_id,
                                             const std::string& agent_id, std::optional<int64_t> thread_id);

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

}  // namespace pellakin::coding_git
