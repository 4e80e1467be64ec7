#include "engine/src/agent_record/agent_rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/json/json_fields.hpp"
#include "base/sqlite/row_values.hpp"
#include "engine/src/agent_record/agent_fields.hpp"
#include "engine/src/agent_record/git_record.hpp"

namespace pellakin::agent {

const std::string_view AGENT_COLUMNS =
    "id, name, provider, model, workspace, access, persona, session_id, status, cost_usd, input_tokens, "
    "output_tokens, runs, created_at, collab, title, description, pinned, hidden, section_id, position, "
    "avatar_seed, context_tokens, context_window, backup_models, "
    "(SELECT COUNT(*) FROM approvals p WHERE p.agent_id = agents.id AND p.status = 'pending'), "
    "skills, "
    "(SELECT json_group_array(server_id) FROM "
    "(SELECT m.server_id FROM agent_mcp m WHERE m.agent_id = agents.id ORDER BY m.server_id)), "
    "github, "
    "(SELECT COALESCE(json_group_array(name), '[]') FROM "
    "(SELECT v.name FROM agent_vault v WHERE v.agent_id = agents.id ORDER BY v.name)), "
    "browser_profile, effort, fast_mode, extra_dirs, active_run, usage_limit_return, notify, "
    "(SELECT COALESCE(SUM(c.unread), 0) FROM chat_reads c WHERE c.agent_id = agents.id "
    "AND NOT EXISTS (SELECT 1 FROM threads t WHERE t.id = c.thread_key AND t.archived = 1)), "
    "coding_json, plan_first, savers_json, computer_json, cache_ttl, cloud_json, engine_choice, persona_writer_reach";

namespace {

std::vector<std::string> text_list(std::string_view text) {
  auto value = json::fields::parse_text(text);
  std::vector<std::string> out;
  if (!value || !json::fields::read_text_list(*value, out)) return {};
  return out;
}

std::optional<std::string> known_cache_ttl(const std::optional<std::string>& ttl) {
  if (ttl && (*ttl == "auto" || *ttl == "1h" || *ttl == "5m" || *ttl == "inherit")) return ttl;
  return std::nullopt;
}

}  // namespace

sqlite::Result<Agent> agent_row_map(const sqlite::Statement& st) {
  Agent a;
  sqlite::row::Reader r{st, std::nullopt};
  std::string backup_models, skills, mcp_ids, vault_names, extra_dirs;
  std::optional<std::string> active_run, usage_limit_return, coding, savers, computer, cloud, engine_choice;
  if (auto read = record::read_row<Agent>(st, a, agent_fields); !read) r.error = read.error();
  // The members read from stored JSON and the running figures.
  r(a.usage.cost_usd, sqlite::row::real, 9);
  r(a.usage.input_tokens, sqlite::row::integer, 10);
  r(a.usage.output_tokens, sqlite::row::integer, 11);
  r(a.usage.runs, sqlite::row::integer, 12);
  r(backup_models, sqlite::row::text, 24);
  r(skills, sqlite::row::text, 26);
  r(mcp_ids, sqlite::row::text, 27);
  r(vault_names, sqlite::row::text, 29);
  r(extra_dirs, sqlite::row::text, 33);
  r(active_run, sqlite::row::opt_text, 34);
  r(usage_limit_return, sqlite::row::opt_text, 35);
  r(coding, sqlite::row::opt_text, 38);
  r(savers, sqlite::row::opt_text, 40);
  r(computer, sqlite::row::opt_text, 41);
  r(cloud, sqlite::row::opt_text, 43);
  r(engine_choice, sqlite::row::opt_text, 44);
  r(a.persona_writer_reach, sqlite::row::opt_integer, 45);
  if (r.error) return std::unexpected(*r.error);

  // Stored JSON never fails the row: what does not read takes its default.
  a.backup_models = backup_models_from_text(backup_models);
  a.skills = text_list(skills);
  a.mcp_server_ids = text_list(mcp_ids);
  a.vault_names = text_list(vault_names);
  a.extra_dirs = text_list(extra_dirs);
  if (active_run) a.active_run = active_run_from_text(*active_run);
  if (usage_limit_return) a.usage_limit_return = usage_limit_return_from_text(*usage_limit_return);
  if (coding) {
    if (auto c = read_agent_coding(*coding)) a.coding = std::move(*c);
  }
  if (savers) a.savers = agent_savers_from_text(*savers);
  if (computer) a.computer = agent_computer_from_text(*computer);
  if (cloud) a.cloud = agent_cloud_from_text(*cloud);
  if (engine_choice) a.engine_choice = engine_choice_from_text(*engine_choice);
  a.cache_ttl = known_cache_ttl(a.cache_ttl);
  return a;
}

sqlite::Result<std::vector<Agent>> collect_agents(sqlite::Statement& st) {
  std::vector<Agent> out;
  for (;;) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    auto agent = agent_row_map(st);
    if (!agent) return std::unexpected(agent.error());
    out.push_back(std::move(*agent));
  }
}

sqlite::Result<std::optional<Agent>> load_agent(sqlite::Database& db, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM agents WHERE id = ?1", AGENT_COLUMNS);
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind(1, id); !b) return std::unexpected(b.error());
  auto agent = step_agent_row(**st);
  if (!agent) {
    if (is_no_rows(agent.error())) return std::optional<Agent>();
    return std::unexpected(agent.error());
  }
  return std::optional<Agent>(std::move(*agent));
}

sqlite::Result<std::optional<AgentRunFacts>> load_agent_run_facts(sqlite::Database& db, std::string_view id) {
  auto st = db.cached("SELECT coding_json, usage_limit_return FROM agents WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind(1, id); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AgentRunFacts>();
  // As agent_row_map reads these two columns: a wrong storage type fails, JSON that does not
  // read falls back to the default.
  auto coding = sqlite::row::opt_text(**st, 0);
  if (!coding) return std::unexpected(coding.error());
  auto ret = sqlite::row::opt_text(**st, 1);
  if (!ret) return std::unexpected(ret.error());
  AgentRunFacts facts;
  if (*coding) {
    if (auto c = read_agent_coding(**coding)) facts.coding = std::move(*c);
  }
  if (*ret) facts.usage_limit_return = usage_limit_return_from_text(**ret);
  return std::optional<AgentRunFacts>(std::move(facts));
}

sqlite::Result<std::vector<Agent>> list_agent_rows(sqlite::Database& db) {
  static const std::string sql = fmt::format("SELECT {} FROM agents ORDER BY created_at, rowid", AGENT_COLUMNS);
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  return collect_agents(**st);
}

sqlite::Result<std::vector<AgentFolderRow>> list_agent_folder_rows(sqlite::Database& db) {
  auto st = db.cached("SELECT id, workspace, extra_dirs FROM agents ORDER BY created_at, rowid");
  if (!st) return std::unexpected(st.error());
  std::vector<AgentFolderRow> out;
  while (true) {
    auto has = (*st)->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    // As agent_row_map reads them: a wrong storage type fails, a list that does not read is none.
    sqlite::row::Reader r{**st, std::nullopt};
    AgentFolderRow folders;
    std::string extra_dirs;
    r(folders.id, sqlite::row::text, 0);
    r(folders.workspace, sqlite::row::text, 1);
    r(extra_dirs, sqlite::row::text, 2);
    if (r.error) return std::unexpected(*r.error);
    folders.extra_dirs = text_list(extra_dirs);
    out.push_back(std::move(folders));
  }
}

sqlite::Result<std::vector<TeammateRow>> list_teammate_rows(sqlite::Database& db) {
  auto st = db.cached("SELECT id, name, provider, status, hidden, collab FROM agents ORDER BY created_at, rowid");
  if (!st) return std::unexpected(st.error());
  std::vector<TeammateRow> out;
  while (true) {
    auto has = (*st)->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    out.push_back(TeammateRow{(*st)->text(0), (*st)->text(1), (*st)->text(2), (*st)->text(3), (*st)->int64(4) != 0,
                              (*st)->int64(5) != 0});
  }
}

sqlite::Error no_rows_error() { return sqlite::Error{SQLITE_NOTFOUND, "Query returned no rows"}; }

bool is_no_rows(const sqlite::Error& error) {
  return error.code == SQLITE_NOTFOUND && error.message == "Query returned no rows";
}

sqlite::Result<void> expect_parameter_count(sqlite::Statement& st, int count) {
  int needed = sqlite3_bind_parameter_count(st.raw());
  if (needed != count) {
    return std::unexpected(sqlite::Error{
        SQLITE_RANGE, fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", count, needed)});
  }
  return {};
}

sqlite::Result<Agent> step_agent_row(sqlite::Statement& st) {
  auto has = st.step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(no_rows_error());
  return agent_row_map(st);
}

sqlite::Result<void> insert_agent_row(sqlite::Database& db, const Agent& agent) {
  auto inserted = db.execute(
      "INSERT INTO agents (id, name, provider, model, workspace, full_access, access, persona, session_id, status, "
      "created_at, collab, avatar_seed, context_window, backup_models, effort, fast_mode, persona_writer_reach, "
      "position) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "(SELECT COALESCE(MAX(position) + 1, 0) FROM agents))",
      agent.id, agent.name, agent.provider, agent.model, agent.workspace, agent.access == "full", agent.access,
      agent.persona, agent.session_id, agent.status, agent.created_at, agent.collab, agent.avatar_seed,
      agent.context_window, backup_models_text(agent.backup_models), agent.effort, agent.fast_mode,
      agent.persona_writer_reach);
  if (!inserted) return std::unexpected(inserted.error());
  auto attached = db.execute(
      "INSERT INTO agent_mcp (agent_id, server_id) SELECT ?1, id FROM mcp_servers WHERE enabled_by_default = 1",
      agent.id);
  if (!attached) return std::unexpected(attached.error());
  return record_agent_git(db, agent.id);
}

}  // namespace pellakin::agent
