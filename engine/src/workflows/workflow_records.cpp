#include "engine/src/workflows/workflow_records.hpp"

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::workflows {
namespace {

Json opt_int(const sqlite::Statement& st, int col) { return st.is_null(col) ? Json(nullptr) : Json(st.int64(col)); }

}  // namespace

sqlite::Result<bool> finish_workflow_run(sqlite::Database& db, int64_t run_id, std::string_view status,
                                         std::optional<std::string_view> error) {
  auto n = db.execute(
      "UPDATE workflow_runs SET status = ?2, error = ?3, finished_at = ?4 WHERE id = ?1 AND status IN ('running', "
      "'waiting')",
      run_id, status, error ? std::optional<std::string>(std::string(*error)) : std::nullopt, now_unix_ms());
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

sqlite::Result<std::optional<Json>> workflow_run_payload(sqlite::Database& db, int64_t run_id) {
  auto run = db.query(
      "SELECT id, workflow_id, workflow_version, status, input, error, created_at, finished_at FROM workflow_runs "
      "WHERE id = ?1",
      run_id);
  if (!run) return std::unexpected(run.error());
  auto has = run->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<Json>();
  Json r = Json::object();
  r["id"] = run->int64(0);
  r["workflowId"] = run->int64(1);
  r["workflowVersion"] = run->int64(2);
  r["status"] = run->text(3);
  r["input"] = run->text(4);
  r["error"] = run->is_null(5) ? Json(nullptr) : Json(run->text(5));
  r["createdAt"] = run->int64(6);
  r["finishedAt"] = opt_int(*run, 7);
  Json steps = Json::array();
  auto st = db.query(
      "SELECT id, run_id, node_id, status, output, task_id, started_at, finished_at FROM workflow_steps WHERE run_id = "
      "?1 ORDER BY id",
      run_id);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Json s = Json::object();
    s["id"] = st->int64(0);
    s["runId"] = st->int64(1);
    s["nodeId"] = st->text(2);
    s["status"] = st->text(3);
    s["output"] = st->text(4);
    s["taskId"] = opt_int(*st, 5);
    s["startedAt"] = opt_int(*st, 6);
    s["finishedAt"] = opt_int(*st, 7);
    steps.push_back(std::move(s));
  }
  Json payload = Json::object();
  payload["run"] = std::move(r);
  payload["steps"] = std::move(steps);
  return std::optional<Json>(std::move(payload));
}

void emit_workflow_run(core::Core& core, int64_t run_id) {
  auto payload = core.with_db([&](sqlite::Database& db) { return workflow_run_payload(db, run_id); });
  if (!payload || !*payload) return;
  core::emit_event_json(core, core::events::workflow_run, **payload);
}

}  // namespace pellakin::workflows
