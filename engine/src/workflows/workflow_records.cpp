#include "engine/src/workflows/workflow_records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::workflows {
namespace {

std::optional<int64_t> opt_int(const sqlite::Statement& st, int col) {
  return st.is_null(col) ? std::nullopt : std::optional<int64_t>(st.int64(col));
}

WorkflowStep step_from_row(const sqlite::Statement& st) {
  return WorkflowStep{st.int64(0), st.int64(1), st.text(2), st.text(3), st.text(4),
                      opt_int(st, 5),  opt_int(st, 6), opt_int(st, 7)};
}

}  // namespace

std::string_view run_origin_name(RunOrigin origin) {
  switch (origin) {
    case RunOrigin::hand:
      return "hand";
    case RunOrigin::schedule:
      return "schedule";
    case RunOrigin::api:
      return "api";
    case RunOrigin::webhook:
      return "webhook";
  }
  return "hand";
}

bool is_outside_origin(std::string_view origin) { return origin == "api" || origin == "webhook"; }

WorkflowRun workflow_run_from_row(const sqlite::Statement& row) {
  WorkflowRun r;
  r.id = row.int64(0);
  r.workflow_id = row.int64(1);
  r.workflow_version = row.int64(2);
  r.status = row.text(3);
  r.input = row.text(4);
  r.error = row.opt_text(5);
  r.created_at = row.int64(6);
  r.finished_at = opt_int(row, 7);
  return r;
}

sqlite::Result<std::optional<WorkflowRun>> load_workflow_run(sqlite::Database& db, int64_t run_id) {
  auto st = db.query(fmt::format("SELECT {} FROM workflow_runs WHERE id = ?1", RUN_COLUMNS), run_id);
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<WorkflowRun>();
  return std::optional<WorkflowRun>(workflow_run_from_row(*st));
}

sqlite::Result<std::optional<std::pair<WorkflowRun, std::vector<WorkflowStep>>>> load_workflow_steps(
    sqlite::Database& db, int64_t run_id) {
  using Loaded = std::optional<std::pair<WorkflowRun, std::vector<WorkflowStep>>>;
  auto run = load_workflow_run(db, run_id);
  if (!run) return std::unexpected(run.error());
  if (!*run) return Loaded();
  auto st = db.query(fmt::format("SELECT {} FROM workflow_steps WHERE run_id = ?1 ORDER BY id", STEP_COLUMNS), run_id);
  if (!st) return std::unexpected(st.error());
  std::vector<WorkflowStep> steps;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    steps.push_back(step_from_row(*st));
  }
  return Loaded(std::pair{std::move(**run), std::move(steps)});
}

Result<RunGraph> load_run_graph(sqlite::Database& db, int64_t run_id) {
  auto run = load_workflow_run(db, run_id);
  if (!run) return fail(run.error().message);
  if (!*run) return fail("Unknown workflow run");
  auto st = db.query("SELECT name, nodes_json, edges_json, prev, origin FROM workflow_runs WHERE id = ?1", run_id);
  if (!st) return fail(st.error().message);
  auto has = st->step();
  if (!has) return fail(has.error().message);
  if (!*has) return fail("Unknown workflow run");
  RunGraph g;
  g.run = std::move(**run);
  g.name = st->text(0);
  auto nodes = json::parse(st->text(1));
  if (!nodes) return std::unexpected(nodes.error());
  auto read_nodes = read_workflow_nodes(*nodes);
  if (!read_nodes) return std::unexpected(read_nodes.error());
  g.nodes = std::move(*read_nodes);
  auto edges = json::parse(st->text(2));
  if (!edges) return std::unexpected(edges.error());
  auto read_edges = read_workflow_edges(*edges);
  if (!read_edges) return std::unexpected(read_edges.error());
  g.edges = std::move(*read_edges);
  g.prev = st->text(3);
  g.origin = st->text(4);
  return g;
}

sqlite::Result<bool> mark_step_done(sqlite::Database& db, int64_t step_id, std::string_view output,
                                    std::optional<int64_t> ended_reach) {
  auto n = db.execute(
      "UPDATE workflow_steps SET status = 'done', output = ?2, finished_at = ?3, ended_reach = ?4 WHERE id = ?1 "
      "AND status IN ('running', 'waiting')",
      step_id, std::string(text::truncate_bytes(output, kStepOutputBytes)), now_unix_ms(), ended_reach);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

sqlite::Result<bool> mark_step_failed(sqlite::Database& db, int64_t step_id, int64_t run_id, std::string_view text) {
  std::string cut(text::truncate_bytes(text, kStepErrorBytes));
  auto n = db.execute(
      "UPDATE workflow_steps SET status = 'failed', output = ?2, finished_at = ?3 WHERE id = ?1 AND status IN "
      "('running', 'waiting')",
      step_id, cut, now_unix_ms());
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return false;
  auto ended = finish_workflow_run(db, run_id, "failed", cut);
  if (!ended) return std::unexpected(ended.error());
  return true;
}

sqlite::Result<void> set_step_waiting(sqlite::Database& db, int64_t step_id, int64_t run_id) {
  if (auto r = db.execute("UPDATE workflow_steps SET status = 'waiting' WHERE id = ?1", step_id); !r)
    return std::unexpected(r.error());
  if (auto r = db.execute("UPDATE workflow_runs SET status = 'waiting' WHERE id = ?1", run_id); !r)
    return std::unexpected(r.error());
  return {};
}

sqlite::Result<bool> finish_workflow_run(sqlite::Database& db, int64_t run_id, std::string_view status,
                                         std::optional<std::string_view> error) {
  auto n = db.execute(
      "UPDATE workflow_runs SET status = ?2, error = ?3, finished_at = ?4 WHERE id = ?1 AND status IN ('running', "
      "'waiting')",
      run_id, status, error ? std::optional<std::string>(std::string(*error)) : std::nullopt, now_unix_ms());
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::string latest_step_output(sqlite::Database& db, int64_t run_id, std::string_view node_id) {
  auto v = db.query_value<std::string>(
      "SELECT output FROM workflow_steps WHERE run_id = ?1 AND node_id = ?2 ORDER BY id DESC LIMIT 1", run_id, node_id);
  if (!v || !*v) return "";
  return **v;
}

namespace {

constexpr record::Field<WorkflowRun> run_fields[] = {
    {"id", &WorkflowRun::id},
    {"workflowId", &WorkflowRun::workflow_id},
    {"workflowVersion", &WorkflowRun::workflow_version},
    {"status", &WorkflowRun::status},
    {"input", &WorkflowRun::input},
    {"error", &WorkflowRun::error},
    {"createdAt", &WorkflowRun::created_at},
    {"finishedAt", &WorkflowRun::finished_at},
};

constexpr record::Field<WorkflowStep> step_fields[] = {
    {"id", &WorkflowStep::id},
    {"runId", &WorkflowStep::run_id},
    {"nodeId", &WorkflowStep::node_id},
    {"status", &WorkflowStep::status},
    {"output", &WorkflowStep::output},
    {"taskId", &WorkflowStep::task_id},
    {"startedAt", &WorkflowStep::started_at},
    {"finishedAt", &WorkflowStep::finished_at},
};

}  // namespace

Json workflow_run_json(const WorkflowRun& run) { return record::to_json<WorkflowRun>(run, run_fields); }

Json workflow_step_json(const WorkflowStep& step) { return record::to_json<WorkflowStep>(step, step_fields); }

sqlite::Result<std::optional<Json>> workflow_run_payload(sqlite::Database& db, int64_t run_id) {
  auto loaded = load_workflow_steps(db, run_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<Json>();
  Json steps = Json::array();
  for (const auto& s : (*loaded)->second) steps.push_back(workflow_step_json(s));
  Json payload = Json::object();
  payload["run"] = workflow_run_json((*loaded)->first);
  payload["steps"] = std::move(steps);
  return std::optional<Json>(std::move(payload));
}

void emit_workflow_run(core::Core& core, int64_t run_id) {
  auto payload = core.with_db([&](sqlite::Database& db) { return workflow_run_payload(db, run_id); });
  if (!payload || !*payload) return;
  core::emit_event_json(core, core::events::workflow_run, **payload);
}

}  // namespace pellakin::workflows
