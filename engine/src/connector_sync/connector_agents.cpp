#include "engine/src/connector_sync/connector_agents.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/src/agent/update_agent.hpp"
#include "engine/src/coding_git/workspace_sync.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector/provisioning_values.hpp"
#include "engine/src/connector_sync/agent_provisioning.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/agent/delete_agent_command.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/coding_git/github_address.hpp"

namespace pellakin::connector {
namespace {

constexpr int64_t repo_scan_every_ms = 60'000;

// Any task, or a user or assistant message: such an agent is hidden, not deleted.
bool agent_has_history(core::Core& core, const std::string& agent_id) {
  auto found = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1) OR "
        "EXISTS(SELECT 1 FROM messages WHERE agent_id = ?1 AND role IN ('user', 'assistant'))",
        agent_id);
  });
  return !found || !*found || **found != 0;
}

std::string record_context(const RemoteAgent& record) {
  return fmt::format("agent {} revision {}", record.id, record.revision);
}

// The record the service deleted: the agent's server detached and removed, then the agent
// deleted (no history) or hidden, then the row. Any failure leaves the row for the next cycle.
rt::Task<void> delete_remote_agent(ConnectorState& state, const RemoteAgent& record, ConnectorAgentRow row) {
  auto& core = *state.core;
  auto agent = core::get_agent(core, row.local_id);
  if (agent) {
    if (row.mcp_server_id) {
      auto ids = texts_without(agent->mcp_server_ids, *row.mcp_server_id);
      if (auto updated = mcp::agent_mcp_update(core, agent->id, ids); !updated) {
        connector_warn(state, record_context(record), updated.error());
        co_return;
      }
      (void)mcp::remove_mcp_server(core, *row.mcp_server_id);
      row.mcp_server_id.reset();
      int64_t now = state.clocks.wall();
      auto saved = core.with_db([&](sqlite::Database& db) { return save_connector_agent(db, row, now); });
      if (!saved) {
        connector_warn(state, record_context(record), saved.error().message);
        co_return;
      }
    }
    if (!agent_has_history(core, agent->id)) {
      auto deleting = agent::delete_agent_body(state.core, agent->id);
      auto deleted = co_await std::move(deleting);
      if (!deleted) {
        connector_warn(state, record_context(record), deleted.error());
        co_return;
      }
    } else {
      agent::AgentUpdate hide;
      hide.hidden = true;
      if (auto hidden = agent::apply_agent_update(state.core, agent->id, hide); !hidden) {
        connector_warn(state, record_context(record), hidden.error());
        co_return;
      }
    }
  } else if (row.mcp_server_id) {
    (void)mcp::remove_mcp_server(core, *row.mcp_server_id);
  }
  core.with_db([&](sqlite::Database& db) { delete_connector_agent(db, record.id); });
}

}  // namespace

void drop_gone_connector_agents(ConnectorState& state) {
  auto& core = *state.core;
  auto gone = core.with_db([](sqlite::Database& db) { return connector_agents_without_local(db); });
  for (const auto& row : gone) {
    if (row.mcp_server_id) (void)mcp::remove_mcp_server(core, *row.mcp_server_id);
    core.with_db([&](sqlite::Database& db) { delete_connector_agent(db, row.remote_id); });
  }
}

rt::Task<void> scan_agent_repositories(ConnectorState& state) {
  auto& core = *state.core;
  bool flagged = take_repositories_changed(core);
  int64_t now = state.clocks.wall();
  if (!flagged && state.last_repo_scan_ms && now - *state.last_repo_scan_ms < repo_scan_every_ms) co_return;
  state.last_repo_scan_ms = now;
  auto rows = core.with_db([](sqlite::Database& db) { return load_connector_agents(db); });
  std::vector<std::pair<std::string, std::string>> folders;
  for (const auto& row : rows) {
    if (row.revision < 1 || row.kind != "coding") continue;
    auto agent = core::get_agent(core, row.local_id);
    if (!agent || agent->workspace.empty()) continue;
    folders.emplace_back(row.remote_id, agent->workspace);
  }
  std::map<std::string, std::string> repos;
  for (auto& [remote_id, folder] : folders) {
    auto reading = coding_git::workspace_git_dir(folder);
    auto remote = co_await std::move(reading);
    if (!remote) continue;
    if (auto url = coding_git::github_repo_url(*remote)) repos[remote_id] = *url;
  }
  state.agent_repos = std::move(repos);
}

rt::Task<void> apply_answer_agents(ConnectorState& state, std::vector<RemoteAgent> agents) {
  auto& core = *state.core;
  for (const auto& record : agents) {
    auto row = core.with_db([&](sqlite::Database& db) { return find_connector_agent(db, record.id); });
    std::optional<std::string> repo_url;
    if (record.repo) repo_url = coding_git::github_repo_url(*record.repo);
    if (record.deleted) {
      // Also a row never fully applied: its local agent exists and the service has dropped it.
      if (row) {
        auto deleting = delete_remote_agent(state, record, *row);
        co_await std::move(deleting);
      }
      continue;
    }
    bool applied = row && row->revision >= 1;
    int64_t revision = 0;
    if (applied) revision = core.with_db([&](sqlite::Database& db) { return connector_agent_changed(db, *row); });
    if (!applied || revision != record.revision || record.token) {
      if (auto done = apply_remote_agent(state, record); !done) connector_warn(state, record_context(record), done.error());
      continue;
    }
    if (repo_url) {
      auto set = core.with_db([&](sqlite::Database& db) { return set_connector_agent_repo(db, record.id, *repo_url); });
      if (!set) connector_warn(state, fmt::format("agent {} repo", record.id), set.error().message);
    }
  }
}

}  // namespace pellakin::connector
