#pragma once
// The lists a run keeps for its task beside its answer (task_extras): the subagents the agent
// program started and its todo list, read back for the chat. The turn writes them; nothing here
// does. A stored list that does not read whole counts as no list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

struct StoredSubagent {
  std::string id;
  std::string title;
  std::string state;
  int64_t steps = 0;
  std::optional<int64_t> duration_ms;
};

struct StoredTodo {
  std::string text;
  std::string state;
};

// A JSON array of records, each an object or the array of its values in field order.
std::optional<std::vector<StoredSubagent>> read_subagent_list(std::string_view text);
std::optional<std::vector<StoredTodo>> read_todo_list(std::string_view text);

// The task's subagents as a JSON array ("[]" without a list).
Result<std::string> list_subagents(core::Core& core, int64_t task_id);
// {"taskId", "items"}, or null without a list.
Result<std::string> get_todos(core::Core& core, int64_t task_id);

}  // namespace pellakin::chat
