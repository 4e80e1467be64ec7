#pragma once
// The rows of the connector's own tables, read strictly column by column: a row with a value of
// another storage type is unreadable as a whole, and the loaders skip it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::connector {

struct SteerAck;
struct SteerHandled;

// One agent the service provisioned on this computer.
struct ConnectorAgentRow {
  std::string remote_id;
  std::string local_id;
  int64_t revision = 0;  // of the service's record last applied; 0 before any
  bool token_received = false;
  std::optional<std::string> mcp_server_id;
  std::string kind = "standard";
  std::optional<std::string> repo;
  std::optional<std::string> coding_mode;
  bool operator==(const ConnectorAgentRow&) const = default;
};

// One run the service handed over, and how far its reporting has come.
struct ConnectorRunRow {
  std::string remote_id;
  std::optional<int64_t> local_task_id;
  int64_t attempt = 1;
  std::optional<std::string> last_status;
  int64_t last_report_at = 0;
  std::optional<std::string> fail_reason;  // "instance_restarted", "computer_stopped" or none
  bool operator==(const ConnectorRunRow&) const = default;
};

// One result row of the loaders' queries, columns by position.
sqlite::Result<ConnectorAgentRow> read_connector_agent_row(const sqlite::Statement& row);
sqlite::Result<ConnectorRunRow> read_connector_run_row(const sqlite::Statement& row);

// Every readable row, agents by remote_id, runs by created_at then remote_id; a failed query
// gives an empty list. The caller holds the database lock.
std::vector<ConnectorAgentRow> load_connector_agents(sqlite::Database& db);
std::vector<ConnectorRunRow> load_connector_runs(sqlite::Database& db);
// The agent rows whose local agent has no row (a failed query gives none).
std::vector<ConnectorAgentRow> connector_agents_without_local(sqlite::Database& db);

// The revision this computer reports for a row: 0 while its local agent must be configured
// again (a coding row without a coding mode, a local agent that remembers no engine choice), so
// the service sends the agent again; else the row's revision, also when the local agent cannot
// be read. The caller holds the database lock.
int64_t connector_agent_changed(sqlite::Database& db, const ConnectorAgentRow& row);

std::optional<ConnectorAgentRow> find_connector_agent(sqlite::Database& db, std::string_view remote_id);
// Upsert by remote_id; an existing row keeps its repo when the new one has none, and its
// coding_mode and sync cursors always.
sqlite::Result<void> save_connector_agent(sqlite::Database& db, const ConnectorAgentRow& row, int64_t now_ms);
// Errors are ignored: a row left behind is deleted again next time.
void delete_connector_agent(sqlite::Database& db, std::string_view remote_id);
sqlite::Result<void> set_connector_agent_repo(sqlite::Database& db, std::string_view remote_id,
                                              std::string_view repo);
sqlite::Result<void> set_connector_coding_mode(sqlite::Database& db, std::string_view remote_id,
                                               std::string_view mode);

// The ids of handed-over secrets stored here and not yet confirmed by the service (setting
// "connector_secret_acks"); anything unreadable is an empty list.
std::vector<std::string> load_secret_acks(sqlite::Database& db);
sqlite::Result<void> save_secret_acks(sqlite::Database& db, const std::vector<std::string>& ids);

// The outcomes of the service's steers still to be confirmed ("connector_steer_acks"), and the
// steers already handled ("connector_steers_handled"); anything unreadable is an empty list.
std::vector<SteerAck> load_steer_acks(sqlite::Database& db);
sqlite::Result<void> save_steer_acks(sqlite::Database& db, const std::vector<SteerAck>& acks);
std::vector<SteerHandled> load_handled_steers(sqlite::Database& db);
sqlite::Result<void> save_handled_steers(sqlite::Database& db, const std::vector<SteerHandled>& list);

}  // namespace pellakin::connector
