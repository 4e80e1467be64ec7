#include "engine/src/approvals/wall.hpp"

#include <mutex>
#include <variant>
#include <vector>

#include "base/sqlite/read_transaction.hpp"
#include "engine/src/approvals/folder_reach.hpp"
#include "engine/src/approvals/paths.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/sandbox/check.hpp"

namespace pellakin::approvals {
namespace {

using sandbox::WallMode;

// Nothing where the read failed.
std::optional<bool> exists_query(sqlite::Database& db, std::string_view sql, std::string_view agent_id,
                                 std::optional<std::string_view> kind = std::nullopt) {
  auto st = db.cached(sql);
  if (!st) return std::nullopt;
  if (!(*st)->bind(1, agent_id)) return std::nullopt;
  if (kind && !(*st)->bind(2, *kind)) return std::nullopt;
  auto row = (*st)->step();
  if (!row || !*row) return std::nullopt;
  return (*st)->int64(0) != 0;
}

// The agent's class, or nothing where it could not be read. The caller holds the lock.
std::optional<ConnectorAgentClass> read_connector_class(sqlite::Database& db, std::string_view agent_id) {
  auto managed = exists_query(db, "SELECT EXISTS(SELECT 1 FROM connector_agents WHERE local_id = ?1)", agent_id);
  if (!managed) return std::nullopt;
  if (!*managed) return ConnectorAgentClass::local;
  auto coding = exists_query(db, "SELECT EXISTS(SELECT 1 FROM connector_agents WHERE local_id = ?1 AND kind = ?2)",
                             agent_id, "coding");
  if (!coding) return std::nullopt;
  return *coding ? ConnectorAgentClass::coding : ConnectorAgentClass::connector;
}

std::optional<std::string> setting(core::Core& core, std::string_view key) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto value = db::read_setting(db, key);
    if (!value) return std::nullopt;
    return *value;
  });
}

}  // namespace

ConnectorAgentClass connector_agent_class(core::Core& core, std::string_view agent_id) {
  return core.with_db([&](sqlite::Database& db) {
    return read_connector_class(db, agent_id).value_or(ConnectorAgentClass::local);
  });
}

namespace {

std::string access_word(const std::optional<std::string>& value) {
  if (value == "full" || value == "whole") return *value;
  return "protected";
}

}  // namespace

std::string computer_access_setting(core::Core& core) { return access_word(setting(core, "connector.computerAccess")); }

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
    auto found = read_connector_class(db, agent.id);
    auto access = db::read_setting(db, "connector.computerAccess");
    auto wall = db::read_setting(db, "connector.codingWall");
    v.unread = !found || !access || !wall;
    v.connector_class = found.value_or(ConnectorAgentClass::local);
    access_setting = access_word(access ? *access : std::nullopt);
    if (wall) wall_setting = *wall;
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

sandbox::SandboxAgent own_facts(const agent::Agent& agent, bool protocol) {
  sandbox::SandboxAgent facts;
  facts.id = agent.id;
  facts.provider = agent.provider;
  facts.access = agent.access;
  facts.coding_enabled = agent.coding.enabled;
  facts.coding_sandbox = agent.coding.sandbox;
  facts.protocol_walled = protocol;
  return facts;
}

// The coding wall's verdict as the sandbox's decision reads it.
sandbox::WallVerdict sandbox_wall(const WallVerdict& verdict) {
  return {verdict.outcome, verdict.mode, verdict.message.value_or("")};
}

}  // namespace

bool protocol_access_walled(std::string_view access) { return access == "readonly" || access == "ask"; }

std::optional<bool> protocol_walled(core::Core& core, const agent::Agent& agent) {
  if (!protocol_access_walled(agent.access)) return false;
  auto spec = core.with_db([&](sqlite::Database& db) { return providers::resolve_provider_spec(db, agent.provider); });
  if (!spec) return std::nullopt;
  return *spec && std::holds_alternative<providers::AcpProvider>(**spec);
}

sandbox::SandboxAgent wall_facts(core::Core& core, const agent::Agent& agent) {
  return own_facts(agent, protocol_walled(core, agent).value_or(true));
}

bool walled_in_its_folders(core::Core& core, const agent::Agent& agent) {
  return (agent.coding.enabled && agent.coding.sandbox) || protocol_walled(core, agent).value_or(false);
}

bool steps_walled(core::Core& core, const agent::Agent& agent) {
  auto verdict = coding_wall_verdict(core, agent, false);
  const sandbox::WallVerdict wall = sandbox_wall(verdict);
  return sandbox::check_walled(wall_facts(core, agent), sandbox_class(verdict.connector_class), wall);
}

RunReach run_reach(core::Core& core, const agent::Agent& agent) {
  const auto protocol = protocol_walled(core, agent);
  if (!protocol) return RunReach{0, true};
  // Such an agent runs inside a local agent's walls, which its turn builds (`acp_walls`): the
  // home shown, its writes kept, the ssh agent given.
  if (*protocol) return RunReach{reads_home | ssh_agent, false};
  const auto verdict = coding_wall_verdict(core, agent, false);
  const sandbox::WallVerdict wall = sandbox_wall(verdict);
  const auto d = sandbox::sandbox_decision(own_facts(agent, false), sandbox_class(verdict.connector_class), wall,
                                           sandbox::SandboxFor::step);
  RunReach reach{0, verdict.unread};
  if (d.refused) return reach;
  if (!d.sandboxed) {
    reach.grants = kEveryGrant;
    return reach;
  }
  // The broad profile opens the home on the host; the standard one shows a local agent the home
  // (its writes kept in its layer) and hides it from the service's agents.
  if (d.broad) reach.grants |= writes_home | reads_home;
  else if (verdict.connector_class == ConnectorAgentClass::local) reach.grants |= reads_home;
  if (d.whole_computer) reach.grants |= credential_stores;
  if (d.ssh_agent) reach.grants |= ssh_agent;
  // A service's agent gets the computer only on the service's grant for one of its own runs,
  // never in a run another agent's message or hand-off starts.
  if (verdict.connector_class == ConnectorAgentClass::local && agent::runs_use_computer(agent))
    reach.grants |= computer_use;
  return reach;
}

bool runs_walled(core::Core& core, const agent::Agent& agent) { return walled(run_reach(core, agent)); }

std::function<bool(int64_t)> within_agent_reach(core::Core& core, const agent::Agent& agent) {
  return [reader = run_reach(core, agent)](int64_t writer) { return reach_within(writer, reader); };
}

Result<std::vector<AgentBeyond>> agents_beyond(core::Core& core, const agent::Agent& author, const RunReach& own) {
  std::vector<AgentBeyond> out;
  if (!walled(own)) return out;
  auto agents = core.with_db([](sqlite::Database& db) { return agent::list_agent_rows(db); });
  if (!agents) return fail(agents.error().message);
  for (const auto& a : *agents) {
    if (a.id == author.id) continue;
    if (const uint8_t gained = gained_through(core, own, &author, a, run_reach(core, a))) out.push_back({a.id, gained});
  }
  return out;
}

}  // namespace pellakin::approvals
