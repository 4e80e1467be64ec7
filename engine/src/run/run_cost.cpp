#include "engine/src/run/run_cost.hpp"

#include "base/core/clock.hpp"
#include "base/core/saturating.hpp"
#include "engine/src/pipeline/run_queries.hpp"

namespace pellakin::run {

bool cold_start_of(const TurnStats& stats) {
  if (!stats.first_usage || !stats.first_usage->session_resumed) return false;
  const auto& u = *stats.first_usage;
  const int64_t prompt = saturating_add(saturating_add(u.input_tokens, u.cache_read_tokens), u.cache_write_tokens);
  if (prompt < 20000) return false;
  const int64_t read = u.cache_read_tokens;
  if (saturating_mul(2, read) < prompt) return true;
  const auto& prior = stats.prior_context_tokens;
  return prior && *prior >= 20000 && saturating_mul(4, read) < saturating_mul(3, *prior);
}

void record_run_cost(sqlite::Database& db, const Task& task, std::string_view status, const TurnStats& stats) {
  if (status != "done" && status != "failed" && status != "cancelled") return;
  (void)db.execute(
      "INSERT INTO run_costs (task_id, agent_id, ts, kind, status, input_tokens, cache_read_tokens, "
      "cache_write_5m_tokens, cache_write_1h_tokens, output_tokens, context_tokens, cold_start, cache_ttl, "
      "last_request_ms) "
      "SELECT id, agent_id, ?2, ?3, ?4, COALESCE(input_tokens, 0), COALESCE(cache_read_tokens, 0), "
      "MAX(COALESCE(cache_write_tokens, 0) - COALESCE(cache_write_1h_tokens, 0), 0), "
      "COALESCE(cache_write_1h_tokens, 0), COALESCE(output_tokens, 0), ?5, ?6, ?7, ?8 FROM tasks WHERE id = ?1 "
      "ON CONFLICT(task_id) DO UPDATE SET ts = excluded.ts, kind = excluded.kind, status = excluded.status, "
      "input_tokens = excluded.input_tokens, cache_read_tokens = excluded.cache_read_tokens, "
      "cache_write_5m_tokens = excluded.cache_write_5m_tokens, "
      "cache_write_1h_tokens = excluded.cache_write_1h_tokens, output_tokens = excluded.output_tokens, "
      "context_tokens = excluded.context_tokens, cold_start = MAX(run_costs.cold_start, excluded.cold_start), "
      "cache_ttl = excluded.cache_ttl, "
      "last_request_ms = COALESCE(excluded.last_request_ms, run_costs.last_request_ms)",
      task.id, now_unix_ms(), pipeline::run_kind(task.source, task.prompt), status, stats.context_tokens,
      cold_start_of(stats) ? 1 : 0, stats.cache_ttl, stats.last_request_ms);
}

}  // namespace pellakin::run
