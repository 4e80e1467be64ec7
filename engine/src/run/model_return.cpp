#include "engine/src/run/model_return.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/agent/agent_rows.hpp"
#include "engine/src/agent/context_window.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/model_return.hpp"

namespace pellakin::run {
namespace {

sqlite::Result<bool> agent_is_busy(sqlite::Database& db, std::string_view agent_id) {
  auto busy = db.query_value<int64_t>(
      "SELECT (SELECT status = 'running' FROM agents WHERE id = ?1) OR "
      "EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND status = 'running')",
      agent_id);
  if (!busy) return std::unexpected(busy.error());
  return busy->value_or(0) != 0;
}

}  // namespace

void return_to_main_model(core::Core& core, const RunEngine& engine, std::string_view agent_id, bool no_other_run) {
  auto agent = core::get_agent(core, agent_id);
  if (!agent || !agent->usage_limit_return) return;
  std::string id(agent_id);
  int64_t now = now_unix_ms();
  bool too_early = core.return_after.with([&](const auto& map) {
    auto it = map.find(id);
    return it != map.end() && now < it->second;
  });
  if (too_early) return;
  const auto ret = *agent->usage_limit_return;
  auto resolves = core.with_db([&](sqlite::Database& db) { return core::provider_resolves(db, ret.provider); });
  if (!resolves) return;
  if (!*resolves) {
    core.return_after.with([&](auto& map) { map.erase(id); });
    auto updated = core.with_db([&](sqlite::Database& db) {
      core::ModelFields f{agent->provider,       agent->model, agent->effort, agent->context_window,
                          std::nullopt,          agent->context_tokens};
      return core::update_agent_model_row(db, id, f);
    });
    if (updated && *updated) core::emit_agent_event(core, **updated);
    return;
  }
  std::optional<std::optional<agent::Agent>> switched;  // outer none: not tried
  core.with_db([&](sqlite::Database& db) {
    if (!no_other_run) {
      auto busy = agent_is_busy(db, id);
      if (!busy || *busy) return;
    }
    auto r = core::switch_back_model(db, *agent, ret);
    switched = r ? std::move(*r) : std::optional<agent::Agent>();
  });
  if (!switched) return;
  core.return_after.with([&](auto& map) { map.erase(id); });
  if (!*switched) return;
  core::emit_agent_event(core, **switched);
  if (engine.post_message) {
    engine.post_message(core, id, std::nullopt, "system", fmt::format("Back on {}", ret.model.value_or(ret.provider)));
  }
}

sqlite::Result<std::optional<agent::Agent>> update_agent_savers(sqlite::Database& db, std::string_view agent_id,
                                                                const agent::AgentSavers& savers) {
  static const std::string sql =
      fmt::format("UPDATE agents SET savers_json = ?2 WHERE id = ?1 RETURNING {}", agent::AGENT_COLUMNS);
  std::string text = agent::write_agent_savers(savers);
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = agent::query_agent_row(*st, agent_id, text);
  if (!row) {
    if (agent::is_no_rows(row.error())) return std::optional<agent::Agent>();
    return std::unexpected(row.error());
  }
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  return std::optional<agent::Agent>(std::move(*row));
}

}  // namespace pellakin::run
