#include "engine/src/connector/connector_rows.hpp"

#include "base/sqlite/row_values.hpp"

namespace pellakin::connector {
namespace {

template <class Row, class Read>
std::vector<Row> load_rows(sqlite::Database& db, const char* sql, Read read) {
  std::vector<Row> rows;
  auto st = db.prepare(sql);
  if (!st) return rows;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    if (auto row = read(*st)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

sqlite::Result<ConnectorAgentRow> read_connector_agent_row(const sqlite::Statement& st) {
  namespace r = sqlite::row;
  ConnectorAgentRow row;
  r::Reader read{st, std::nullopt};
  read(row.remote_id, r::text, 0);
  read(row.local_id, r::text, 1);
  read(row.revision, r::integer, 2);
  read(row.token_received, r::flag, 3);
  read(row.mcp_server_id, r::opt_text, 4);
  read(row.kind, r::text, 5);
  read(row.repo, r::opt_text, 6);
  read(row.coding_mode, r::opt_text, 7);
  if (read.error) return std::unexpected(*read.error);
  return row;
}

sqlite::Result<ConnectorRunRow> read_connector_run_row(const sqlite::Statement& st) {
  namespace r = sqlite::row;
  ConnectorRunRow row;
  r::Reader read{st, std::nullopt};
  read(row.remote_id, r::text, 0);
  read(row.local_task_id, r::opt_integer, 1);
  read(row.attempt, r::integer, 2);
  read(row.last_status, r::opt_text, 3);
  read(row.last_report_at, r::integer, 4);
  read(row.fail_reason, r::opt_text, 5);
  if (read.error) return std::unexpected(*read.error);
  return row;
}

std::vector<ConnectorAgentRow> load_connector_agents(sqlite::Database& db) {
  return load_rows<ConnectorAgentRow>(db,
                                      "SELECT remote_id, local_id, revision, token_received, mcp_server_id, kind, "
                                      "repo, coding_mode\n         FROM connector_agents ORDER BY remote_id",
                                      read_connector_agent_row);
}

std::vector<ConnectorRunRow> load_connector_runs(sqlite::Database& db) {
  return load_rows<ConnectorRunRow>(db,
                                    "SELECT remote_id, local_task_id, attempt, last_status, last_report_at, "
                                    "fail_reason\n         FROM connector_runs ORDER BY created_at, remote_id",
                                    read_connector_run_row);
}

}  // namespace pellakin::connector
