#pragma once
// The agent record as far as the engine state's opening and its helpers read it: the few
// columns of `agents` they need. The agent records' own module owns the full record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::core {

// The model an agent goes back to after an automatic switch (`usage_limit_return`).
struct UsageLimitReturn {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string cause;
  bool operator==(const UsageLimitReturn&) const = default;
};

// Object form (keys in any order, unknown ones skipped) or the four-element array form.
Result<UsageLimitReturn> parse_usage_limit_return(std::string_view text);
std::string write_usage_limit_return(const UsageLimitReturn& r);

struct AgentRow {
  std::string id;
  std::string name;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  int64_t context_window = 0;
  int64_t context_tokens = 0;
  std::string status;
  std::optional<std::string> notify;
  int64_t created_at = 0;
  bool computer_enabled = false;  // `enabled` of computer_json; unreadable text reads as off
  std::optional<UsageLimitReturn> usage_limit_return;  // unreadable text reads as none
};

inline constexpr std::string_view AGENT_ROW_COLUMNS =
    "id, name, provider, model, effort, context_window, context_tokens, status, notify, created_at, computer_json, "
    "usage_limit_return";

AgentRow map_agent_row(const sqlite::Statement& row);

// Every agent, ordered by creation time, then row id.
sqlite::Result<std::vector<AgentRow>> list_agent_rows(sqlite::Database& db);
// One agent, or nothing when no row has that id.
sqlite::Result<std::optional<AgentRow>> load_agent(sqlite::Database& db, std::string_view id);

}  // namespace pellakin::core
