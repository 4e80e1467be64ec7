#include "engine/src/run/model_return.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/agent_running.hpp"
#include "engine/src/agent_record/context_window.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/providers/ask_first.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/run/provider_lookup.hpp"

namespace pellakin::run {
namespace {

template <class... A>
sqlite::Result<void> exec_params(sqlite::Database& db, std::string_view sql, const A&... args) {
  auto r = db.execute(sql, args...);
  if (!r) return std::unexpected(r.error());
  return {};
}

// One provider's session of one chat (thread 0: the main chat), with its marks.
sqlite::Result<void> save_provider_session(sqlite::Database& db, std::string_view agent_id, int64_t thread,
                                           std::string_view provider, const std::optional<std::string>& session,
                                           int64_t mark, std::optional<int64_t> handoff_since) {
  return exec_params(db,
                     "INSERT INTO provider_sessions (agent_id, thread_id, provider, session_id, mark, handoff_since) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(agent_id, thread_id, provider) "
                     "DO UPDATE SET session_id = ?4, mark = ?5, handoff_since = ?6",
                     agent_id, thread, provider, session, mark, handoff_since);
}

}  // namespace

sqlite::Result<bool> provider_resolves(sqlite::Database& db, std::string_view provider) {
  auto spec = providers::resolve_provider_spec(db, provider);
  if (!spec) return std::unexpected(spec.error());
  return spec->has_value();
}

sqlite::Result<void> swap_provider_sessions(sqlite::Database& db, std::string_view agent_id, std::string_view from,
                                            std::string_view to) {
  if (from == to) return {};
  std::vector<std::pair<int64_t, std::optional<std::string>>> sessions;
  {
    auto own = db.query("SELECT session_id FROM agents WHERE id = ?1", agent_id);
    if (!own) return std::unexpected(own.error());
    auto has = own->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::unexpected(sqlite::Error{/*SQLITE_NOTFOUND*/ 12, "Query returned no rows"});
    sessions.emplace_back(0, own->opt_text(0));
    auto threads = db.query("SELECT id, session_id FROM threads WHERE agent_id = ?1", agent_id);
    if (!threads) return std::unexpected(threads.error());
    for (;;) {
      auto row = threads->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      sessions.emplace_back(threads->int64(0), threads->opt_text(1));
    }
  }
  for (const auto& [thread, session] : sessions) {
    auto old_handoff = db.query_value<std::optional<int64_t>>(
        "SELECT handoff_since FROM provider_sessions WHERE agent_id = ?1 AND thread_id = ?2 AND provider = ?3",
        agent_id, thread, from);
    if (!old_handoff) return std::unexpected(old_handoff.error());
    int64_t mark = 0;
    if (session) {
      if (*old_handoff && **old_handoff) {
        mark = ***old_handoff;
      } else {
        auto top = db.query_value<int64_t>(
            "SELECT COALESCE(MAX(id), 0) FROM messages WHERE agent_id = ?1 AND COALESCE(thread_id, 0) = ?2", agent_id,
            thread);
        if (!top) return std::unexpected(top.error());
        mark = top->value_or(0);
      }
    }
    if (auto r = save_provider_session(db, agent_id, thread, from, session, mark, std::nullopt); !r) return r;
    std::optional<std::string> restored;
    int64_t restored_mark = 0;
    {
      auto saved = db.query(
          "SELECT session_id, mark FROM provider_sessions WHERE agent_id = ?1 AND thread_id = ?2 AND provider = ?3",
          agent_id, thread, to);
      if (!saved) return std::unexpected(saved.error());
      auto has = saved->step();
      if (!has) return std::unexpected(has.error());
      if (*has) {
        restored = saved->opt_text(0);
        restored_mark = saved->int64(1);
      }
    }
    if (auto r = save_provider_session(db, agent_id, thread, to, restored, restored_mark, restored_mark); !r) return r;
    auto r = thread != 0 ? exec_params(db, "UPDATE threads SET session_id = ?2 WHERE id = ?1", thread, restored)
                         : exec_params(db, "UPDATE agents SET session_id = ?2 WHERE id = ?1", agent_id, restored);
    if (!r) return r;
  }
  return {};
}

sqlite::Result<std::optional<agent::Agent>> update_agent_model_row(sqlite::Database& db, std::string_view agent_id,
                                                                   const ModelFields& f) {
  std::optional<std::string> ret;
  if (f.usage_limit_return) ret = agent::write_usage_limit_return(*f.usage_limit_return);
  static const std::string sql =
      fmt::format("UPDATE agents SET provider = ?2, model = ?3, effort = ?4, context_window = ?5, "
                  "usage_limit_return = ?6, context_tokens = ?7 WHERE id = ?1 RETURNING {}",
                  agent::AGENT_COLUMNS);
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = agent::query_agent_row(*st, agent_id, f.provider, f.model, f.effort, f.context_window, ret,
                                    f.context_tokens);
  if (!row) {
    if (agent::is_no_rows(row.error())) return std::optional<agent::Agent>();
    return std::unexpected(row.error());
  }
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  return std::optional<agent::Agent>(std::move(*row));
}

sqlite::Result<std::optional<agent::Agent>> switch_back_model(sqlite::Database& db, const agent::Agent& agent,
                                                              const agent::UsageLimitReturn& ret) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = swap_provider_sessions(db, agent.id, agent.provider, ret.provider); !r) return std::unexpected(r.error());
  ModelFields f{ret.provider,
                ret.model,
                ret.effort,
                agent::default_context_window(ret.provider, ret.model),
                std::nullopt,
                ret.provider == agent.provider ? agent.context_tokens : 0};
  auto updated = update_agent_model_row(db, agent.id, f);
  if (!updated) return updated;
  if (!*updated) return updated;  // nothing committed
  // "ask" set while on the backup stays honoured: the agent stays there until the access allows
  // its own provider again.
  if (!providers::check_ask_first(ret.provider, (**updated).access, [&] { return resolve_provider(db, ret.provider); }))
    return std::optional<agent::Agent>();
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return updated;
}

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
  auto resolves = core.with_db([&](sqlite::Database& db) { return provider_resolves(db, ret.provider); });
  if (!resolves) return;
  if (!*resolves) {
    core.return_after.with([&](auto& map) { map.erase(id); });
    auto updated = core.with_db([&](sqlite::Database& db) {
      ModelFields f{agent->provider,       agent->model, agent->effort, agent->context_window,
                          std::nullopt,          agent->context_tokens};
      return update_agent_model_row(db, id, f);
    });
    if (updated && *updated) core::emit_agent_event(core, **updated);
    return;
  }
  std::optional<std::optional<agent::Agent>> switched;  // outer none: not tried
  core.with_db([&](sqlite::Database& db) {
    if (!no_other_run) {
      auto busy = agent::agent_is_running(db, id);
      if (!busy || *busy) return;
    }
    auto r = switch_back_model(db, *agent, ret);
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

void return_to_main_model_for_run(core::Core& core, const RunEngine& engine, std::string_view agent_id,
                                    int64_t task_id) {
  // Mostly there is nothing to go back to: known from two columns, before the whole record and
  // the agent's other runs.
  auto facts = core::get_agent_run_facts(core, agent_id);
  if (!facts || !facts->usage_limit_return) return;
  return_to_main_model(core, engine, agent_id, no_other_run_running(core, agent_id, task_id));
}

}  // namespace pellakin::run
