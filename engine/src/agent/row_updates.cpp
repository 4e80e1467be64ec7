#include "engine/src/agent/row_updates.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/computer_cloud.hpp"

namespace pellakin::agent {
namespace {

std::optional<std::string> opt(const std::optional<std::string>& v) { return v; }

std::string update_column_sql(std::string_view column) {
  return fmt::format("UPDATE agents SET {} = ?2 WHERE id = ?1 RETURNING {}", column, AGENT_COLUMNS);
}

// `sql` is the column's update_column_sql, made once by the caller so the cached statement is found by its text.
template <class V>
sqlite::Result<Agent> store_column(sqlite::Database& db, const std::string& sql, std::string_view agent_id,
                                   const V& value) {
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  return query_agent_row(**st, std::string(agent_id), value);
}

}  // namespace

sqlite::Result<Agent> store_agent_savers(sqlite::Database& db, std::string_view agent_id, const AgentSavers& savers) {
  static const std::string sql = update_column_sql("savers_json");
  return store_column(db, sql, agent_id, write_agent_savers(savers));
}

sqlite::Result<Agent> store_agent_computer(sqlite::Database& db, std::string_view agent_id,
                                           const AgentComputer& computer) {
  static const std::string sql = update_column_sql("computer_json");
  return store_column(db, sql, agent_id, write_agent_computer(computer));
}

sqlite::Result<Agent> store_agent_coding(sqlite::Database& db, std::string_view agent_id, const AgentCoding& coding) {
  static const std::string sql = update_column_sql("coding_json");
  return store_column(db, sql, agent_id, write_agent_coding(coding));
}

sqlite::Result<Agent> write_agent_update(sqlite::Database& db, const Agent& a) {
  static const std::string sql = fmt::format(
      "UPDATE agents SET name = ?2, model = ?3, full_access = ?4, access = ?5, persona = ?6, collab = ?7, "
      "session_id = ?8, title = ?9, description = ?10, pinned = ?11, hidden = ?12, section_id = ?13, "
      "avatar_seed = ?14, context_tokens = ?15, context_window = ?16, backup_models = ?17, provider = ?18, "
      "effort = ?19, fast_mode = ?20, usage_limit_return = ?21, notify = ?22, plan_first = ?23, "
      "persona_writer_reach = ?24 "
      "WHERE id = ?1 RETURNING {}",
      AGENT_COLUMNS);
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  std::optional<std::string> limit_return;
  if (a.usage_limit_return) limit_return = write_usage_limit_return(*a.usage_limit_return);
  return query_agent_row(**st, a.id, a.name, opt(a.model), static_cast<int64_t>(a.access == "full"), a.access,
                         opt(a.persona), static_cast<int64_t>(a.collab), opt(a.session_id), opt(a.title),
                         opt(a.description), static_cast<int64_t>(a.pinned), static_cast<int64_t>(a.hidden),
                         a.section_id, a.avatar_seed, a.context_tokens, a.context_window,
                         backup_models_text(a.backup_models), a.provider, opt(a.effort),
                         static_cast<int64_t>(a.fast_mode), limit_return, opt(a.notify),
                         static_cast<int64_t>(a.plan_first), a.persona_writer_reach);
}

sqlite::Result<Agent> store_agent_cache_ttl(sqlite::Database& db, std::string_view agent_id,
                                            const std::optional<std::string>& cache_ttl) {
  static const std::string sql = update_column_sql("cache_ttl");
  return store_column(db, sql, agent_id, cache_ttl);
}

sqlite::Result<Agent> store_agent_backup_models(sqlite::Database& db, std::string_view agent_id,
                                                const std::optional<BackupModels>& backups) {
  static const std::string sql = update_column_sql("backup_models");
  return store_column(db, sql, agent_id, backup_models_text(backups));
}

sqlite::Result<Agent> store_agent_extra_dirs(sqlite::Database& db, std::string_view agent_id,
                                             const std::vector<std::string>& dirs) {
  static const std::string sql = update_column_sql("extra_dirs");
  Json list = dirs;
  return store_column(db, sql, agent_id, json::write(list));
}

std::string agent_write_error(const sqlite::Error& error) {
  if (is_no_rows(error)) return "agent not found";
  return error.message;
}

}  // namespace pellakin::agent
