#pragma once
// Expiring pending approvals: the rows, their waiting tasks and their announcement. This is the
// approvals' own operation; it lives with the engine state because the end-of-task clean-up and
// the start-up paths call it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::core {

struct Core;

using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;

// One `approvals` row as APPROVAL_COLUMNS reads it.
struct Approval {
  int64_t id = 0;
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string kind;
  std::string title;
  std::string detail;
  std::vector<std::string> options;
  std::string status;
  std::optional<std::string> answer;
  int64_t created_at = 0;
  std::optional<int64_t> resolved_at;
  std::optional<std::string> command_prefix;
};

inline constexpr std::string_view APPROVAL_COLUMNS =
    "id, agent_id, thread_id, kind, title, detail, options_json, status, answer, created_at, resolved_at";

// Maps a row read with APPROVAL_COLUMNS; unreadable options read as an empty list.
Approval map_approval_row(const sqlite::Statement& row);

// The payload of "agent://approval".
Json approval_json(const Approval& approval);

// Sets every pending approval matching `extra_sql` (appended to the WHERE clause; ?1 is now,
// `params` bind ?2 onwards) to "expired", sends `closed` to each one's waiter, and announces each.
Result<std::vector<Approval>> expire_approvals(Core& core, std::string_view extra_sql,
                                               const std::vector<SqlValue>& params);

}  // namespace pellakin::core
