#include "engine/src/agent/session_cleanup.hpp"

#include <vector>

#include <fmt/format.h>

#include "engine/src/agent/appended_prompt.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/agent_running.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/run/model_return.hpp"

namespace pellakin::agent {

void kill_agent_warm_processes(core::Core& core, std::string_view agent_id) {
  core::stop_warm_processes(*core.warm_processes, [&](const core::WarmProcessKey& key) { return key.first == agent_id; });
}

sqlite::Result<void> hand_over_provider_sessions(sqlite::Database& db, std::string_view agent_id, std::string_view from,
                                                 std::string_view to) {
  if (from == to) return {};
  if (auto r = run::swap_provider_sessions(db, agent_id, from, to); !r) return r;
  if (auto r = db.execute("UPDATE provider_sessions SET session_id = NULL, mark = 0, handoff_since = 0 "
                          "WHERE agent_id = ?1 AND provider = ?2",
                          agent_id, to);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = db.execute("UPDATE threads SET session_id = NULL WHERE agent_id = ?1", agent_id); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

sqlite::Result<void> delete_main_provider_session(sqlite::Database& db, std::string_view agent_id) {
  auto r = db.execute("DELETE FROM provider_sessions WHERE agent_id = ?1 AND thread_id = 0", agent_id);
  if (!r) return std::unexpected(r.error());
  return {};
}

sqlite::Result<std::optional<Agent>> reset_agent_session(sqlite::Database& db, std::string_view agent_id) {
  auto threads = db.execute("UPDATE threads SET session_id = NULL WHERE agent_id = ?1 AND session_id IS NOT NULL",
                            agent_id);
  if (!threads) return std::unexpected(threads.error());
  auto saved = db.execute("DELETE FROM provider_sessions WHERE agent_id = ?1", agent_id);
  if (!saved) return std::unexpected(saved.error());
  auto own = db.query_value<int64_t>("SELECT session_id IS NOT NULL FROM agents WHERE id = ?1", agent_id);
  if (!own) return std::unexpected(own.error());
  if (*threads == 0 && *saved == 0 && own->value_or(0) == 0) return std::optional<Agent>();
  static const std::string sql = fmt::format(
      "UPDATE agents SET session_id = NULL, context_tokens = 0 WHERE id = ?1 RETURNING {}", AGENT_COLUMNS);
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  auto row = query_agent_row(**st, std::string(agent_id));
  if (!row) {
    if (is_no_rows(row.error())) return std::optional<Agent>();
    return std::unexpected(row.error());
  }
  return std::optional<Agent>(std::move(*row));
}

std::optional<Agent> reset_on_instruction_change(core::Core& core, std::string_view agent_id,
                                                 const std::optional<std::string>& before) {
  auto now = agent_appended_prompt(core, agent_id);
  if (!now) return std::nullopt;
  if (*now == before) return std::nullopt;
  auto reset = core.with_db([&](sqlite::Database& db) -> std::optional<Agent> {
    auto running = agent_is_running(db, agent_id);
    if (!running || *running) return std::nullopt;
    auto r = reset_agent_session(db, agent_id);
    if (!r) return std::nullopt;
    return std::move(*r);
  });
  if (!reset) return std::nullopt;
  chat::post_agent_message(core, agent_id, std::nullopt, "system", "Instructions changed, started a new session");
  return reset;
}

void apply_access_limits(sqlite::Database& db, std::string_view agent_id, std::string_view access) {
  if (access == "readonly") (void)db.execute("DELETE FROM agent_vault WHERE agent_id = ?1", agent_id);
  if (access != "edit" && access != "full") (void)db.execute("UPDATE agents SET github = 0 WHERE id = ?1", agent_id);
}

void clear_usage_hold(core::Core& core, std::string_view agent_id) {
  std::string id(agent_id);
  core.return_after.with([&](auto& map) { map.erase(id); });
  std::vector<int64_t> tasks;
  core.usage_holds.with([&](auto& holds) {
    for (auto it = holds.begin(); it != holds.end();) {
      if (it->second.agent_id == agent_id) {
        tasks.push_back(it->first);
        it = holds.erase(it);
      } else {
        ++it;
      }
    }
  });
  if (tasks.empty()) return;
  core.waiting_tasks.with([&](auto& set) {
    for (int64_t t : tasks) set.erase(t);
  });
  core::emit_usage_hold(core);
  core::wake_agent_loop(core, agent_id);
}

}  // namespace pellakin::agent
