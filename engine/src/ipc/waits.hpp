#pragma once
// Waits: an agent parked until an outside event wakes it, one `waits` row each, and the
// `agent://wait` event that carries every open wait.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::ipc {

struct Wait {
  std::string id;
  std::string agent_id;
  std::string note;
  std::string request_text;
  std::optional<int64_t> routine_id;
  int64_t created_at = 0;
  std::optional<int64_t> woken_at;
};

inline constexpr std::string_view WAIT_COLUMNS = "id, agent_id, note, request_text, routine_id, created_at, woken_at";

Json wait_json(const Wait& wait);
Json waits_json(const std::vector<Wait>& waits);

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
// Column 0 of the first row of a one-parameter statement, bound to `text`.
sqlite::Result<int64_t> count_text_param(sqlite::Statement& st, std::string_view text);

}  // namespace pellakin::ipc
