#include "engine/src/approvals/wall.hpp"

#include <mutex>
#include <variant>
#include <vector>

#include "base/sqlite/read_transaction.hpp"
#include "engine/src/approvals/paths.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/sandbox/check.hpp"

namespace pellakin::approvals {
namespace {

using sandbox::WallMode;

bool exists_query(sqlite::Database& db, std::string_view sql, std::string_view agent_id,
                  std::optional<std::string_view> kind = std::nullopt) {
  auto st = db.cached(sql);
  if (!st) return false;
  if (!(*st)->bind(1, agent_id)) return false;
  if (kind && !(*st)->bind(2, *kind)) return false;
  auto row = (*st)->step();
  return row && *row && (*st)->int64(0) != 0;
}

std::optional<std::string> setting(core::Core& core, std::string_view key) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto value = db::read_setting(db, key);
    if (!value) return std::nullopt;
    return *value;
  });
}

}  // namespace

bool is_connector_agent_of_kind(sqlite::Database& db, std::string_view agent_id) {
  return exists_query(db, "SELECT EXISTS(SELECT 1 FROM connector_agents WHERE local_id = ?1 AND kind = ?2)", agent_id,
                      "coding");
}

ConnectorAgentClass connector_agent_class(core::Core& core, std::string_view agent_id) {
  return core.with_db([&](sqlite::Database& db) {
    if (!is_connector_agent(db, agent_id)) return ConnectorAgentClass::local;
    return is_connector_agent_of_kind(db, agent_id) ? ConnectorAgentClass::coding : ConnectorAgentClass::connector;
  });
}

std::string computer_access_setting(core::Core& core) {
  auto value = setting(core, "connector.computerAccess");
  if (value == "full" || value == "whole") return *value;
  return "protected";
}

bool ask_first_mode(const agent::Agent& agent) {
  return agent.provider == "claude" && agent.access == "edit" && agent.coding.enabled &&
         (agent.coding.shell_access == "auto" || agent.coding.shell_access == "ask");
}

WallVerdict coding_wall_verdict(core::Core& core, const agent::Agent& agent, bool ignore_provider) {
  WallVerdict v;
  v.runner = core::runner_mode(core);
  bool is_claude = !ignore_provider && agent.provider == "claude";
  std::string access_setting;
  std::optional<std::string> wall_setting;
  // The agent's class and both settings as of one moment, in one read.
  core.with_db([&](sqlite::Database& db) {
    sqlite::ReadTransaction snapshot(db);
    v.connector_class = connector_agent_class(core, agent.id);
    access_setting = computer_access_setting(core);
    wall_setting = setting(core, "connector.codingWall");
  });
  bool computer_open = v.runner && access_setting != "protected";

  if (v.connector_class == ConnectorAgentClass::local) {
    v.outcome = WallOutcome::free;
  } else if (!is_claude) {
    v.outcome = v.runner ? WallOutcome::refused : WallOutcome::free;
  } else if (agent.access == "full" && !v.runner) {
    v.outcome = WallOutcome::free;
  } else {
    v.outcome = WallOutcome::walled;
    if (computer_open) v.mode = WallMode::open_computer;
    else if (v.connector_class == ConnectorAgentClass::connector) v.mode = WallMode::base_wall;
    else v.mode = wall_setting == "profile" ? WallMode::base_wall : WallMode::coding_wall;
  }
  if (v.runner && v.outcome == WallOutcome::walled && v.mode == WallMode::open_computer &&
      v.connector_class == ConnectorAgentClass::coding && access_setting == "full") {
    v.mode = WallMode::full_computer;
    return v;
  }
  v.message = std::string(kWallMessage);
  return v;
}

namespace {

sandbox::AgentClass sandbox_class(ConnectorAgentClass c) {
  switch (c) {
    case ConnectorAgentClass::coding: return sandbox::AgentClass::ConnectorCoding;
    case ConnectorAgentClass::connector: return sandbox::AgentClass::ConnectorOther;
    case ConnectorAgentClass::local: break;
  }
  return sandbox::AgentClass::Local;
}

}  // namespace

sandbox::SandboxAgent wall_facts(const agent::Agent& agent) {
  sandbox::SandboxAgent facts;
  facts.id = agent.id;
  facts.provider = agent.provider;
  facts.access = agent.access;
  facts.coding_enabled = agent.coding.enabled;
  facts.coding_sandbox = agent.coding.sandbox;
  return facts;
}

bool steps_walled(core::Core& core, const agent::Agent& agent) {
  auto verdict = coding_wall_verdict(core, agent, false);
  sandbox::WallVerdict wall{verdict.outcome, verdict.mode, verdict.message.value_or("")};
  return sandbox::check_walled(wall_facts(agent), sandbox_class(connector_agent_class(core, agent.id)), wall);
}

bool protocol_access_walled(std::string_view access) { return access == "readonly" || access == "ask"; }

RunReach run_reach(core::Core& core, const agent::Agent& agent) {
  // A protocol agent with ask or readonly access runs inside the walls its turn builds.
  if (protocol_access_walled(agent.access)) {
    auto spec =
        core.with_db([&](sqlite::Database& db) { return providers::resolve_provider_spec(db, agent.provider); });
    if (spec && *spec && std::holds_alternative<providers::AcpProvider>(**spec)) return RunReach::walled;
  }
  auto verdict = coding_wall_verdict(core, agent, false);
  sandbox::WallVerdict wall{verdict.outcome, verdict.mode, verdict.message.value_or("")};
  if (!sandbox::check_walled(wall_facts(agent), sandbox_class(connector_agent_class(core, agent.id)), wall))
    return RunReach::unwalled;
  return verdict.full_computer() ? RunReach::whole_computer : RunReach::walled;
}

bool runs_walled(core::Core& core, const agent::Agent& agent) { return run_reach(core, agent) != RunReach::unwalled; }

Result<std::vector<std::string>> unwalled_agents_beyond(core::Core& core, const agent::Agent& author) {
  std::vector<std::string> out;
  const RunReach own = run_reach(core, author);
  if (own == RunReach::unwalled) return out;
  auto agents = core.with_db([](sqlite::Database& db) { return agent::list_agent_rows(db); });
  if (!agents) return fail(agents.error().message);
  for (const auto& a : *agents)
    if (a.id != author.id && reaches_further(own, run_reach(core, a))) out.push_back(a.id);
  return out;
}

}  // namespace pellakin::approvals
