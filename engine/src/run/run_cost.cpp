#include "engine/src/run/run_cost.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/core/clock.hpp"
#include "base/core/saturating.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "engine/src/pipeline/run_queries.hpp"

namespace pellakin::run {
namespace {

struct CostRow {
  int64_t task_id = 0;
  int64_t ts = 0;
  std::string kind;
  std::string_view status;
  std::optional<int64_t> context_tokens;
  bool cold_start = false;
  std::optional<std::string> cache_ttl;
  std::optional<int64_t> last_request_ms;
  std::optional<int64_t> reported_at;  // kept on an update
};

sqlite::Result<void> write_cost_row(sqlite::Database& db, const CostRow& row) {
  auto written = db.execute(
      "INSERT INTO run_costs (task_id, agent_id, ts, kind, status, input_tokens, cache_read_tokens, "
      "cache_write_5m_tokens, cache_write_1h_tokens, output_tokens, context_tokens, cold_start, cache_ttl, "
      "last_request_ms, reported_at) "
      "SELECT id, agent_id, ?2, ?3, ?4, COALESCE(input_tokens, 0), COALESCE(cache_read_tokens, 0), "
      "MAX(COALESCE(cache_write_tokens, 0) - COALESCE(cache_write_1h_tokens, 0), 0), "
      "COALESCE(cache_write_1h_tokens, 0), COALESCE(output_tokens, 0), ?5, ?6, ?7, ?8, ?9 FROM tasks WHERE id = ?1 "
      "ON CONFLICT(task_id) DO UPDATE SET ts = excluded.ts, kind = excluded.kind, status = excluded.status, "
      "input_tokens = excluded.input_tokens, cache_read_tokens = excluded.cache_read_tokens, "
      "cache_write_5m_tokens = excluded.cache_write_5m_tokens, "
      "cache_write_1h_tokens = excluded.cache_write_1h_tokens, output_tokens = excluded.output_tokens, "
      "context_tokens = excluded.context_tokens, cold_start = MAX(run_costs.cold_start, excluded.cold_start), "
      "cache_ttl = excluded.cache_ttl, "
      "last_request_ms = COALESCE(excluded.last_request_ms, run_costs.last_request_ms)",
      row.task_id, row.ts, row.kind, row.status, row.context_tokens, row.cold_start ? 1 : 0, row.cache_ttl,
      row.last_request_ms, row.reported_at);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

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

sqlite::Result<void> record_run_cost(sqlite::Database& db, const Task& task, std::string_view status,
                                     const TurnStats& stats) {
  if (status != "done" && status != "failed" && status != "cancelled") return {};
  return write_cost_row(db, CostRow{.task_id = task.id,
                                    .ts = now_unix_ms(),
                                    .kind = pipeline::run_kind(task.source, task.prompt),
                                    .status = status,
                                    .context_tokens = stats.context_tokens,
                                    .cold_start = cold_start_of(stats),
                                    .cache_ttl = stats.cache_ttl,
                                    .last_request_ms = stats.last_request_ms});
}

sqlite::Result<void> record_runs_cancelled_by_import(sqlite::Database& db) {
  sqlite::Result<std::vector<CostRow>> rows;
  {
    // Dated as the task is everywhere else (its day in the usage figures): the import's own time
    // would count another day's tokens in today's budget and make the run the agent's newest.
    auto st = db.query("SELECT id, source, prompt, created_at FROM tasks WHERE status = 'running'");
    if (!st) return std::unexpected(st.error());
    rows = sqlite::collect_rows(*st, [](const sqlite::Statement& r) {
      return CostRow{.task_id = r.int64(0),
                     .ts = r.int64(3),
                     .kind = pipeline::run_kind(r.opt_text(1), r.text(2)),
                     .status = "cancelled",
                     .reported_at = now_unix_ms()};
    });
  }
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    if (auto written = write_cost_row(db, row); !written) return written;
  }
  return {};
}

}  // namespace pellakin::run
