#pragma once
// Reading and storing agent rows. Every query that yields an agent selects (or returns)
// AGENT_COLUMNS and maps the row with agent_row_map. All of these run with the engine's
// database lock held by the caller.
#include <optional>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"

namespace pellakin::agent {

// The 45 items of an agent, with the computed counts and lists as correlated sub-selects.
extern const std::string_view AGENT_COLUMNS;

// One result row of AGENT_COLUMNS. A plain column of the wrong storage type fails the row;
// JSON columns that do not read fall back to their defaults without a word.
sqlite::Result<Agent> agent_row_map(const sqlite::Statement& row);

// Every row of a prepared agents query in order; the first row that fails is the result.
sqlite::Result<std::vector<Agent>> collect_agents(sqlite::Statement& st);

// One agent, or nothing when no row has that id.
sqlite::Result<std::optional<Agent>> load_agent(sqlite::Database& db, std::string_view id);
// AgentRunFacts, read as load_agent reads those columns but without the record's sub-selects and
// its other JSON columns.
sqlite::Result<std::optional<AgentRunFacts>> load_agent_run_facts(sqlite::Database& db, std::string_view id);
// Every agent, oldest first (rows of one millisecond in insertion order).
sqlite::Result<std::vector<Agent>> list_agent_rows(sqlite::Database& db);

// Every agent's folders, oldest first, read as list_agent_rows reads those columns but without
// the record's sub-selects and its other columns (a sandboxed run's walls keep them from it).
struct AgentFolderRow {
  std::string id, workspace;
  std::vector<std::string> extra_dirs;
};
sqlite::Result<std::vector<AgentFolderRow>> list_agent_folder_rows(sqlite::Database& db);

// What the agents' own listing of each other needs of every agent, oldest first, in one
// statement without the record's sub-selects (the local socket answers it for every call).
struct TeammateRow {
  std::string id, name, provider, status;
  bool hidden = false;
  bool collab = false;
};
sqlite::Result<std::vector<TeammateRow>> list_teammate_rows(sqlite::Database& db);

// The error of a row-returning statement that returned nothing.
sqlite::Error no_rows_error();
bool is_no_rows(const sqlite::Error& error);

// Binds `args` in order (their number must be the statement's parameter count), steps once and
// maps the first row; no row is no_rows_error(). Every UPDATE ... RETURNING AGENT_COLUMNS goes
// through it.
sqlite::Result<void> expect_parameter_count(sqlite::Statement& st, int count);
sqlite::Result<Agent> step_agent_row(sqlite::Statement& st);
template <class... A>
sqlite::Result<Agent> query_agent_row(sqlite::Statement& st, const A&... args) {
  if (auto n = expect_parameter_count(st, static_cast<int>(sizeof...(A))); !n) return std::unexpected(n.error());
  if (auto b = st.bind_all(args...); !b) return std::unexpected(b.error());
  return step_agent_row(st);
}

// Stores a new agent (built with new_agent_record and filled in by its creator): its own row
// at the end of the ordering, then its MCP servers enabled by default.
sqlite::Result<void> insert_agent_row(sqlite::Database& db, const Agent& agent);

}  // namespace pellakin::agent
