#include "engine/src/connector/connector_rows.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/sqlite/row_values.hpp"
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
