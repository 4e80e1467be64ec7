#include "engine/src/connector_sync/agent_provisioning.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent/coding_command.hpp"
#include "engine/src/agent/create_agent.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/agent/row_updates.hpp"
#include "engine/src/agent/savers_command.hpp"
#include "engine/src/agent/session_cleanup.hpp"
#include "engine/src/agent/update_agent.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector/provisioning_values.hpp"
#include "engine/src/connector_sync/machine_work.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/memory/skill_workspace.hpp"
#include "engine/src/coding_git/github_address.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/provider_lookup.hpp"

namespace pellakin::connector {
namespace {

std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A model named by the service that no program takes is dropped as if none were named: the
// agent is still made and runs on its provider's default.
std::optional<std::string> honoured_model(const std::optional<std::string>& text) {
  auto model = trimmed_text(text);
  if (!model || run::model_name_refused(*model)) return std::nullopt;
  return model;
}

std::optional<std::string> honoured_codex_model(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return honoured_model(value->get<std::string>());
}

// What the record asks of the local agent.
struct WantedAgent {
  std::string name;
  std::string engine;
  agent::EngineChoice choice;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string persona;
  std::string access;
  std::string kind;
};

WantedAgent wanted_agent(const ConnectorState& state, const RemoteAgent& record) {
  WantedAgent w;
  // The service's name as a name the engine takes (one line, within the length), never a refusal.
  if (record.name) w.name = agent::agent_name_with(*record.name, "");
  if (w.name.empty()) w.name = "Agent";
  w.engine = trimmed_text(record.engine).value_or("claude");
  // Once the tools' statuses are known, a claude or codex agent runs on the one signed in.
  if (state.machine && (w.engine == "claude" || w.engine == "codex")) {
    auto preferred = state.machine->login.with([](const CliLoginState& l) { return preferred_engine(l); });
    if (preferred) w.engine = *preferred;
  }
  w.choice.claude = agent::EngineSlot{honoured_model(record.model), effort_word(record.claude_effort)};
  w.choice.codex = agent::EngineSlot{honoured_codex_model(record.codex_model), effort_word(record.codex_effort)};
  if (auto slot = agent::engine_choice_slot(w.choice, w.engine)) {
    w.model = slot->model;
    w.effort = slot->effort;
  } else {
    w.model = honoured_model(record.model);
  }
  // An agent-protocol engine takes only what it announced.
  if (w.model) {
    auto why =
        state.core->with_db([&](sqlite::Database& db) { return run::model_not_offered(db, w.engine, *w.model); });
    if (why) w.model.reset();
  }
  w.persona = std::string(text::trim(record.instructions.value_or("")));
  w.access = access_word(record.access, state.allow_full);
  w.kind = agent_kind_word(record.kind);
  return w;
}

Status store_engine_choice(core::Core& core, const std::string& agent_id, const agent::EngineChoice& choice) {
  auto stored = core.with_db([&](sqlite::Database& db) -> Status {
    auto done = db.execute("UPDATE agents SET engine_choice = ?2 WHERE id = ?1", agent_id,
                           agent::write_engine_choice(choice));
    if (!done) return fail(db::sql_error_text(done.error()));
    if (*done == 0) return fail("agent not found");
    return {};
  });
  return stored;
}

Result<agent::Agent> create_local_agent(ConnectorState& state, const WantedAgent& w) {
  agent::NewAgent request;
  request.name = w.name;
  request.provider = w.engine;
  request.model = w.model;
  request.access = w.access;
  if (!w.persona.empty()) request.persona = w.persona;
  request.effort = w.effort;
  auto created = agent::create_agent_record(state.core, request);
  if (!created) return created;
  (void)store_engine_choice(*state.core, created->id, w.choice);
  (void)agent::set_agent_savers(*state.core, created->id, agent::SaversPatch{"off", std::nullopt, std::nullopt});
  if (w.kind == "coding") (void)memory::skills_seed_workspace(*state.core, created->id, {"unslop-ui"});
  auto agent = core::get_agent(*state.core, created->id);
  if (!agent) return fail("agent not found");
  core::emit_agent_event(*state.core, *agent);
  return std::move(*agent);
}

Result<agent::Agent> update_local_agent(ConnectorState& state, const agent::Agent& local, const WantedAgent& w,
                                        const RemoteAgent& record) {
  if (local.engine_choice != w.choice) {
    if (auto stored = store_engine_choice(*state.core, local.id, w.choice); !stored)
      return std::unexpected(stored.error());
  }
  agent::AgentUpdate change;
  bool any = false;
  if (local.name != w.name) change.name = w.name, any = true;
  if (local.persona.value_or("") != w.persona) change.persona = w.persona, any = true;
  if (local.model != w.model) change.model = w.model.value_or(""), any = true;
  if (local.effort != w.effort) change.effort = w.effort.value_or(""), any = true;
  if (local.provider != w.engine) change.provider = w.engine, any = true;
  if (record.access && local.access != w.access) change.access = w.access, any = true;
  if (!any) {
    auto agent = core::get_agent(*state.core, local.id);
    if (!agent) return fail("agent not found");
    return std::move(*agent);
  }
  return agent::apply_agent_update(state.core, local.id, change);
}

Status save_row(ConnectorState& state, const ConnectorAgentRow& row) {
  int64_t now = state.clocks.wall();
  return state.core->with_db([&](sqlite::Database& db) -> Status {
    if (auto saved = save_connector_agent(db, row, now); !saved) return fail(saved.error().message);
    return {};
  });
}

// Attaches the agent's server; the row gets its id and the token mark.
Status attach_mcp_server(ConnectorState& state, const RemoteAgent& record, const agent::Agent& agent,
                         ConnectorAgentRow& row) {
  std::optional<mcp::McpServer> existing;
  if (row.mcp_server_id) {
    auto servers = mcp::load_mcp_servers(*state.core);
    if (servers) {
      for (auto& server : *servers)
        if (server.id == *row.mcp_server_id) existing = std::move(server);
    }
  }
  std::string url = record.mcp && record.mcp->url ? std::string(text::trim(*record.mcp->url)) : "";
  bool usable = record.mcp && record.mcp->url && usable_mcp_address(url);
  if (!usable) {
    if (record.token) return fail("a new token came without a usable MCP address");
    if (!existing) return fail("the agent has no usable MCP address");
  } else if (!record.token && !existing) {
    return fail("no stored token for its server");
  }
  mcp::McpServerInput input;
  if (existing) input.id = existing->id;
  input.name = connector_mcp_name(record.mcp ? record.mcp->name : std::nullopt, record.id);
  input.kind = "http";
  input.url = usable ? url : existing->url;
  // Without a token the server keeps its stored headers, tools mode and tool modes.
  if (record.token) input.headers = std::map<std::string, std::string>{{"Authorization", "Bearer " + *record.token}};
  if (!existing) input.enabled_by_default = false;
  auto saved = mcp::store_mcp_server(*state.core, input);
  if (!saved) return std::unexpected(saved.error());
  if (std::ranges::find(agent.mcp_server_ids, saved->id) == agent.mcp_server_ids.end()) {
    auto ids = agent.mcp_server_ids;
    ids.push_back(saved->id);
    if (auto updated = mcp::agent_mcp_update(*state.core, agent.id, ids); !updated)
      return std::unexpected(updated.error());
  }
  row.mcp_server_id = saved->id;
  row.token_received = true;
  return {};
}

Status apply_coding(ConnectorState& state, const RemoteAgent& record, const std::string& agent_id,
                    const std::string& kind, const std::optional<std::string>& old_mode) {
  bool worktree = kind == "coding" && record.coding_mode && record.coding_mode->is_string() &&
                  record.coding_mode->get_ref<const std::string&>() == "worktree";
  std::string wanted = worktree ? "worktree" : "off";
  bool change = !(old_mode == wanted || (!old_mode && wanted == "off"));
  if (change) {
    auto checked = agent::validate_agent_coding(worktree ? worktree_coding() : agent::default_agent_coding());
    if (!checked) return std::unexpected(checked.error());
    agent::kill_agent_warm_processes(*state.core, agent_id);
    auto stored = state.core->with_db(
        [&](sqlite::Database& db) { return agent::store_agent_coding(db, agent_id, *checked); });
    if (!stored) return fail(agent::agent_write_error(stored.error()));
    core::emit_agent_event(*state.core, *stored);
  }
  return state.core->with_db([&](sqlite::Database& db) -> Status {
    if (auto set = set_connector_coding_mode(db, record.id, wanted); !set) return fail(set.error().message);
    return {};
  });
}

}  // namespace

agent::AgentCoding worktree_coding() {
  auto c = agent::default_agent_coding();
  c.enabled = true;
  c.workspace_mode = "worktree";
  c.branch_prefix = "pk/";
  c.cleanup = agent::Cleanup{"tracked", 3};
  c.shell_access = "auto";
  c.parallel_runs = 3;
  c.start_from_origin = c.checkpoints = c.isolate_claude_settings = c.lean_tools = c.verify_auto = c.sandbox = true;
  c.reviewer = c.repo_map = c.warm_process = false;
  c.verify_script.reset();
  c.auto_compact_at.reset();
  return c;
}

Status apply_remote_agent(ConnectorState& state, const RemoteAgent& record) {
  auto& core = *state.core;
  if (record.token) rt::register_secrets(*record.token);
  auto old_row = core.with_db([&](sqlite::Database& db) { return find_connector_agent(db, record.id); });
  std::optional<agent::Agent> local;
  if (old_row) local = core::get_agent(core, old_row->local_id);
  if (!local && !record.token) return fail("a new agent came without its token, skipped");

  WantedAgent wanted = wanted_agent(state, record);
  auto agent = local ? update_local_agent(state, *local, wanted, record) : create_local_agent(state, wanted);
  if (!agent) return std::unexpected(agent.error());

  if (old_row && old_row->local_id != agent->id) old_row.reset();
  ConnectorAgentRow row;
  row.remote_id = record.id;
  row.local_id = agent->id;
  if (old_row) {
    row.revision = old_row->revision;
    row.token_received = old_row->token_received;
    row.mcp_server_id = old_row->mcp_server_id;
  }
  row.kind = wanted.kind;
  if (record.repo) row.repo = coding_git::github_repo_url(*record.repo);
  if (auto saved = save_row(state, row); !saved) return saved;

  if (auto attached = attach_mcp_server(state, record, *agent, row); !attached) return attached;
  row.revision = record.revision;
  if (auto saved = save_row(state, row); !saved) return saved;

  return apply_coding(state, record, agent->id, wanted.kind, old_row ? old_row->coding_mode : std::nullopt);
}

}  // namespace pellakin::connector
