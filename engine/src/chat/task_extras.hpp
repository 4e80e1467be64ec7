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
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

struct Subagent {
  std::string id;
  std::string title;
  std::string state;
  int64_t steps = 0;
  std::optional<int64_t> duration_ms;
};

struct TodoItem {
  std::string text;
  std::string state;
};

// {"id", "title", "state", "steps", "durationMs"} and {"text", "state"}, in this order.
Json subagent_json(const Subagent& s);
Json todo_item_json(const TodoItem& t);

// A JSON array of records, each an object or the array of its values in field order.
std::optional<std::vector<Subagent>> read_subagent_list(std::string_view text);
std::optional<std::vector<TodoItem>> read_todo_list(std::string_view text);

// The task's subagents as a JSON array ("[]" without a list).
Result<std::string> list_subagents(core::Core& core, int64_t task_id);
// {"taskId", "items"}, or null without a list.
Result<std::string> get_todos(core::Core& core, int64_t task_id);

}  // namespace pellakin::chat
