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
#include "engine/src/coding_git/approval.hpp"

namespace pellakin::core {

struct Core;

using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;

// One `approvals` row as APPROVAL_COLUMNS reads it, with its event payload (approval_json).
using Approval = coding_git::Approval;
using coding_git::approval_json;

inline constexpr std::string_view APPROVAL_COLUMNS =
    "id, agent_id, thread_id, kind, title, detail, options_json, status, answer, created_at, resolved_at";

// Maps a row read with APPROVAL_COLUMNS; unreadable options read as an empty list.
Approval map_approval_row(const sqlite::Statement& row);

// Sets every pending approval matching `extra_sql` (appended to the WHERE clause; ?1 is now,
// `params` bind ?2 onwards) to "expired", sends `closed` to each one's waiter, and announces each.
Result<std::vector<Approval>> expire_approvals(Core& core, std::string_view extra_sql,
                                               const std::vector<SqlValue>& params);

}  // namespace pellakin::core
