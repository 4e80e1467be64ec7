#include "engine/src/connector/connector_rows.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/record/record_fields.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/connector/service_records.hpp"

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

using record::stored_only;

// The loaders' select lists, column by column.
constexpr record::Field<ConnectorAgentRow> agent_columns[] = {
    {stored_only, &ConnectorAgentRow::remote_id, 0},      {stored_only, &ConnectorAgentRow::local_id, 1},
    {stored_only, &ConnectorAgentRow::revision, 2},       {stored_only, &ConnectorAgentRow::token_received, 3},
    {stored_only, &ConnectorAgentRow::mcp_server_id, 4},  {stored_only, &ConnectorAgentRow::kind, 5},
    {stored_only, &ConnectorAgentRow::repo, 6},           {stored_only, &ConnectorAgentRow::coding_mode, 7},
};
constexpr record::Field<ConnectorRunRow> run_columns[] = {
    {stored_only, &ConnectorRunRow::remote_id, 0},   {stored_only, &ConnectorRunRow::local_task_id, 1},
    {stored_only, &ConnectorRunRow::attempt, 2},     {stored_only, &ConnectorRunRow::last_status, 3},
    {stored_only, &ConnectorRunRow::last_report_at, 4}, {stored_only, &ConnectorRunRow::fail_reason, 5},
};

}  // namespace

sqlite::Result<ConnectorAgentRow> read_connector_agent_row(const sqlite::Statement& st) {
  ConnectorAgentRow row;
  if (auto read = record::read_row<ConnectorAgentRow>(st, row, agent_columns); !read) return std::unexpected(read.error());
  return row;
}

sqlite::Result<ConnectorRunRow> read_connector_run_row(const sqlite::Statement& st) {
  ConnectorRunRow row;
  if (auto read = record::read_row<ConnectorRunRow>(st, row, run_columns); !read) return std::unexpected(read.error());
  return row;
}

std::vector<ConnectorAgentRow> load_connector_agents(sqlite::Database& db) {
  return load_rows<ConnectorAgentRow>(db,
                                      "SELECT remote_id, local_id, revision, token_received, mcp_server_id, kind, "
                                      "repo, coding_mode\n         FROM connector_agents ORDER BY remote_id",
                                      read_connector_agent_row);
}

std::vector<ConnectorAgentRow> connector_agents_without_local(sqlite::Database& db) {
  return load_rows<ConnectorAgentRow>(
      db,
      "SELECT remote_id, local_id, revision, token_received, mcp_server_id, kind, repo, coding_mode "
      "FROM connector_agents c WHERE NOT EXISTS(SELECT 1 FROM agents a WHERE a.id = c.local_id) ORDER BY remote_id",
      read_connector_agent_row);
}

std::vector<ConnectorRunRow> load_connector_runs(sqlite::Database& db) {
  return load_rows<ConnectorRunRow>(db,
                                    "SELECT remote_id, local_task_id, attempt, last_status, last_report_at, "
                                    "fail_reason\n         FROM connector_runs ORDER BY created_at, remote_id",
                                    read_connector_run_row);
}

int64_t connector_agent_changed(sqlite::Database& db, const ConnectorAgentRow& row) {
  if (row.kind == "coding" && !row.coding_mode) return 0;
  auto agent = agent::load_agent(db, row.local_id);
  if (!agent || !*agent) return row.revision;
  if ((*agent)->engine_choice == agent::EngineChoice{}) return 0;
  return row.revision;
}

std::optional<ConnectorAgentRow> find_connector_agent(sqlite::Database& db, std::string_view remote_id) {
  for (auto& row : load_connector_agents(db))
    if (row.remote_id == remote_id) return std::move(row);
  return std::nullopt;
}

sqlite::Result<void> save_connector_agent(sqlite::Database& db, const ConnectorAgentRow& row, int64_t now_ms) {
  auto done = db.execute(
      "INSERT INTO connector_agents (remote_id, local_id, revision, token_received, mcp_server_id, kind, repo, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(remote_id) DO UPDATE SET "
      "local_id = excluded.local_id, revision = excluded.revision, token_received = excluded.token_received, "
      "mcp_server_id = excluded.mcp_server_id, kind = excluded.kind, repo = COALESCE(excluded.repo, repo), "
      "updated_at = excluded.updated_at",
      row.remote_id, row.local_id, row.revision, int64_t{row.token_received ? 1 : 0}, row.mcp_server_id, row.kind,
      row.repo, now_ms);
  if (!done) return std::unexpected(done.error());
  return {};
}

void delete_connector_agent(sqlite::Database& db, std::string_view remote_id) {
  (void)db.execute("DELETE FROM connector_agents WHERE remote_id = ?1", remote_id);
}

sqlite::Result<void> set_connector_agent_repo(sqlite::Database& db, std::string_view remote_id,
                                              std::string_view repo) {
  auto done = db.execute("UPDATE connector_agents SET repo = ?2 WHERE remote_id = ?1", remote_id, repo);
  if (!done) return std::unexpected(done.error());
  return {};
}

sqlite::Result<void> set_connector_coding_mode(sqlite::Database& db, std::string_view remote_id,
                                               std::string_view mode) {
  auto done = db.execute("UPDATE connector_agents SET coding_mode = ?2 WHERE remote_id = ?1", remote_id, mode);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::vector<std::string> load_secret_acks(sqlite::Database& db) {
  auto text = db::read_setting(db, "connector_secret_acks");
  if (!text || !*text) return {};
  auto value = json::parse(**text);
  std::vector<std::string> ids;
  if (!value || !value->is_array()) return ids;
  for (const auto& id : *value) {
    if (!id.is_string()) return {};
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

sqlite::Result<void> save_secret_acks(sqlite::Database& db, const std::vector<std::string>& ids) {
  return db::put_setting(db, "connector_secret_acks", json::write(Json(ids)));
}

std::vector<SteerAck> load_steer_acks(sqlite::Database& db) {
  auto text = db::read_setting(db, "connector_steer_acks");
  if (!text || !*text) return {};
  auto acks = read_steer_acks(**text);
  return acks ? *acks : std::vector<SteerAck>{};
}

sqlite::Result<void> save_steer_acks(sqlite::Database& db, const std::vector<SteerAck>& acks) {
  return db::put_setting(db, "connector_steer_acks", write_steer_acks(acks));
}

std::vector<SteerHandled> load_handled_steers(sqlite::Database& db) {
  auto text = db::read_setting(db, "connector_steers_handled");
  if (!text || !*text) return {};
  auto list = read_steers_handled(**text);
  return list ? *list : std::vector<SteerHandled>{};
}

sqlite::Result<void> save_handled_steers(sqlite::Database& db, const std::vector<SteerHandled>& list) {
  return db::put_setting(db, "connector_steers_handled", write_steers_handled(list));
}

}  // namespace pellakin::connector
