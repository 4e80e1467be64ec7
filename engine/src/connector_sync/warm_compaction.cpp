#include "engine/src/connector_sync/warm_compaction.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/src/agent/usage_holds.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/context_settings.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector_sync/machine_work.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/pipeline/prompt_headline.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/summary_trigger.hpp"

namespace pellakin::connector {
namespace {

constexpr auto warm_pass_every = std::chrono::seconds(60);
constexpr int64_t warm_day_ms = 86'400'000;
constexpr int64_t warm_cache_margin_ms = 120'000;
constexpr int64_t warm_compact_memory_ms = 604'800'000;

struct CostRow {
  std::string status;
  int64_t input = 0, cache_read = 0, cache_writes = 0;
  // The cache had gone cold: more was written than read.
  bool found_cold() const {
    return status == "done" && input + cache_writes >= cache_read && (input + cache_writes + cache_read) > 0;
  }
};

// Failed queries count as found, so the agent is left alone.
bool has_task_in(sqlite::Database& db, const std::string& agent_id, const char* status) {
  auto found = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND status = ?2)",
                                       agent_id, status);
  return !found || !*found || **found != 0;
}

int64_t active_days(sqlite::Database& db, const std::string& agent_id, int64_t now) {
  int64_t first_day = (now / warm_day_ms - 6) * warm_day_ms;
  auto days = db.query_value<int64_t>(
      "SELECT COUNT(DISTINCT ts / 86400000) FROM run_costs WHERE agent_id = ?1 AND kind = 'run' AND ts >= ?2 AND ts <= ?3",
      agent_id, first_day, now);
  return days && *days ? **days : 0;
}

std::vector<CostRow> cost_rows(sqlite::Database& db, const std::string& sql, const std::string& agent_id, int64_t after) {
  std::vector<CostRow> rows;
  auto st = db.query(sql, agent_id, after);
  if (!st) return rows;
  for (auto row = st->step(); row && *row; row = st->step())
    rows.push_back(CostRow{st->text(0), st->int64(1), st->int64(2), st->int64(3) + st->int64(4)});
  return rows;
}

// The pings since the agent's last main-chat work, newest first.
std::vector<CostRow> pings_since_last_work(sqlite::Database& db, const std::string& agent_id) {
  auto last = db.query_value<int64_t>(
      "SELECT COALESCE(MAX(r.ts), 0) FROM run_costs r LEFT JOIN tasks t ON t.id = r.task_id "
      "WHERE r.agent_id = ?1 AND r.kind NOT IN ('ping', 'summary', 'learn') AND t.thread_id IS NULL",
      agent_id);
  int64_t since = last && *last ? **last : 0;
  return cost_rows(db,
                   "SELECT status, input_tokens, cache_read_tokens, cache_write_5m_tokens, cache_write_1h_tokens "
                   "FROM run_costs WHERE agent_id = ?1 AND kind = 'ping' AND ts > ?2 ORDER BY ts DESC",
                   agent_id, since);
}

std::optional<CostRow> last_warm_compaction(sqlite::Database& db, const std::string& agent_id, int64_t now) {
  auto rows = cost_rows(db,
                        "SELECT status, input_tokens, cache_read_tokens, cache_write_5m_tokens, cache_write_1h_tokens "
                        "FROM run_costs WHERE agent_id = ?1 AND kind = 'warm_compact' AND ts > ?2 ORDER BY ts DESC LIMIT 1",
                        agent_id, now - warm_compact_memory_ms);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::optional<WarmTask> warm_decision(ConnectorState& state, const chat::ContextSettings& settings,
                                      const ConnectorAgentRow& row, bool computer_protected, int64_t now) {
  auto& core = *state.core;
  auto agent = core::get_agent(core, row.local_id);
  if (!agent || agent->hidden || agent->provider != "claude" || agent->status != "idle") return std::nullopt;
  bool busy = core.with_db([&](sqlite::Database& db) {
    return has_task_in(db, agent->id, "running") || has_task_in(db, agent->id, "queued");
  });
  if (busy || state.switches.daily_cap_reached) return std::nullopt;
  auto touch = core.with_db([&](sqlite::Database& db) { return pipeline::last_cache_touch(db, agent->id); });
  if (!touch || (touch->kind != "run" && touch->kind != "ping")) return std::nullopt;
  for (const auto& hold : agent::live_usage_holds(core))
    if (hold.agent_id == agent->id) return std::nullopt;
  if (turn::usage_paused(core, now)) return std::nullopt;
  if (row.kind == "coding" && settings.warm_pings < 1 && !settings.warm_all) return std::nullopt;
  if (agent->context_tokens < settings.warm_min_tokens) return std::nullopt;
  if (core.with_db([&](sqlite::Database& db) { return active_days(db, agent->id, now); }) < 3) return std::nullopt;
  auto pings = core.with_db([&](sqlite::Database& db) { return pings_since_last_work(db, agent->id); });
  if (!pings.empty() && pings.front().found_cold()) return std::nullopt;
  bool ping = (row.kind == "lead" || row.kind == "coding") && static_cast<int64_t>(pings.size()) < settings.warm_pings;
  if (!computer_protected && !settings.warm_all && !ping) return std::nullopt;
  if (!ping) {
    auto last = core.with_db([&](sqlite::Database& db) { return last_warm_compaction(db, agent->id, now); });
    if (last && (last->status != "done" || last->found_cold())) return std::nullopt;
  }
  int64_t idle = now - touch->at_ms;
  int64_t lifetime = static_cast<int64_t>(pipeline::cache_ttl_ms(touch->cache_ttl));
  if (idle < settings.warm_idle_minutes * 60'000 || idle >= lifetime - warm_cache_margin_ms) return std::nullopt;
  return ping ? WarmTask::ping : WarmTask::compact;
}

bool queue_warm_task(core::Core& core, const std::string& agent_id, WarmTask kind) {
  const bool ping = kind == WarmTask::ping;
  auto queued = core.with_db([&](sqlite::Database& db) {
    return run::insert_task(db, agent_id, ping ? keep_alive_prompt : "/compact", std::nullopt, std::nullopt,
                            std::string(ping ? "warm_ping" : "warm_compact"), false);
  });
  if (!queued) return false;
  if (!ping) chat::post_agent_message(core, agent_id, std::nullopt, "system", "Compacting context");
  core::wake_agent_loop_for_task(core, core::TaskEffect{queued->agent_id, run::serialize_task(*queued)});
  return true;
}

}  // namespace

void warm_compact(ConnectorState& state) {
  auto work = machine_work(state);
  // The monotonic clock: a wall clock set back would stop the passes for as long.
  auto mono = state.clocks.monotonic();
  if (work->last_warm_pass && mono - *work->last_warm_pass < warm_pass_every) return;
  work->last_warm_pass = mono;
  if (state.runner_host && !state.runner_host->background_allowed()) return;
  int64_t now = state.clocks.wall();
  auto& core = *state.core;
  const auto settings = chat::parse_context_settings(core);
  auto rows = core.with_db([](sqlite::Database& db) { return load_connector_agents(db); });
  if (settings.warm_enabled) {
    const bool computer_protected = approvals::computer_access_setting(core) == "protected";
    int64_t queued = 0;
    for (const auto& row : rows) {
      if (row.revision < 1) continue;
      auto decision = warm_decision(state, settings, row, computer_protected, now);
      if (decision && queue_warm_task(core, row.local_id, *decision)) ++queued;
    }
    if (queued > 0) connector_log(state, fmt::format("warm compaction queued for {} agent(s)", queued));
  }
  if (settings.summary_restart != "off") {
    for (const auto& row : rows) {
      if (row.revision >= 1 && row.kind == "coding") (void)turn::start_summary_if_due(state.core, row.local_id, now);
    }
  }
}

}  // namespace pellakin::connector
