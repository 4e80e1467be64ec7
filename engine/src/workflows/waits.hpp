#pragma once
// Waits: an agent's open request to be told when an outside event happens, one `waits` row each;
// waking one posts a message that queues a task, and `agent://wait` carries every open wait.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::workflows {

struct Wait {
  std::string id;
  std::string agent_id;
  std::string note;
  std::string request_text;
  std::optional<int64_t> routine_id;
  int64_t created_at = 0;
  std::optional<int64_t> woken_at;
  // What the run that parked it reached (run::TaskSender), for the task its wake queues.
  std::optional<int64_t> sender_reach;
};

inline constexpr std::string_view WAIT_COLUMNS =
    "id, agent_id, note, request_text, routine_id, created_at, woken_at, sender_reach";

Wait wait_row_mapper(const sqlite::Statement& row);
Json wait_json_value(const Wait& wait);
Json waits_json_array(const std::vector<Wait>& waits);

// "w-" and 12 random lower-case hexadecimal digits.
std::string new_wait_id();

// The waits of one agent (of every agent without an id), oldest first.
Result<std::vector<Wait>> query_waits(core::Core& core, const std::optional<std::string>& agent_id);
// The caller holds the database lock.
sqlite::Result<std::optional<Wait>> read_wait(sqlite::Database& db, std::string_view id);
// "Unknown wait" when no row went; announces the remaining waits otherwise.
Status delete_wait(core::Core& core, std::string_view id);
// "agent://wait" with every open wait; nothing when they cannot be read.
void emit_wait_event(core::Core& core);
// The prompt of the agent's newest running task; the caller holds the database lock.
std::optional<std::string> running_task_prompt(sqlite::Database& db, std::string_view agent_id);

// The message that wakes the wait: its request, its note and the payload as untrusted data.
std::string wake_message(const Wait& wait, std::string_view payload);
// Posts the wake message to the wait's agent and stamps `woken_at`. The queued task, also when
// only the stamp failed (the task exists by then).
Result<run::Task> wake_wait(core::Core& core, const Wait& wait, std::string_view payload);
// Wakes the agent's waits tied to the routine or to none with "Routine ran: {label}", then
// announces the waits when any was concerned. Never fails its caller.
void wake_waits_for_routine(core::Core& core, std::string_view agent_id, int64_t routine_id, std::string_view label);

}  // namespace pellakin::workflows
