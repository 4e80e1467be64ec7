#pragma once
// Workflow runs and their steps: the rows, every write that moves them, their JSON form and the
// "agent://workflow_run" announcement.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/workflows/workflow_graph.hpp"

namespace pellakin::workflows {

inline constexpr std::size_t kStepOutputBytes = 32'768;
inline constexpr std::size_t kStepErrorBytes = 500;

struct WorkflowRun {
  int64_t id = 0;
  int64_t workflow_id = 0;
  int64_t workflow_version = 0;
  std::string status;
  std::string input;
  std::optional<std::string> error;
  int64_t created_at = 0;
  std::optional<int64_t> finished_at;
};

struct WorkflowStep {
  int64_t id = 0;
  int64_t run_id = 0;
  std::string node_id;
  std::string status;
  std::string output;
  std::optional<int64_t> task_id, started_at, finished_at;
};

// Where a run was started from. Runs started from outside (the automation API, a webhook) keep
// their input fenced as untrusted data in agent prompts, and their agent tasks get no secrets.
enum class RunOrigin { hand, schedule, api, webhook };
std::string_view run_origin_name(RunOrigin origin);
bool is_outside_origin(std::string_view origin);

// What driving a run reads: the run, its snapshot and its `prev`.
struct RunGraph {
  WorkflowRun run;
  std::string name;
  std::vector<WorkflowNode> nodes;
  std::vector<WorkflowEdge> edges;
  std::string prev;
  std::string origin;
};

inline constexpr std::string_view RUN_COLUMNS =
    "id, workflow_id, workflow_version, status, input, error, created_at, finished_at";
inline constexpr std::string_view STEP_COLUMNS =
    "id, run_id, node_id, status, output, task_id, started_at, finished_at";

WorkflowRun workflow_run_from_row(const sqlite::Statement& row);

// The caller holds the database lock for all of these.
sqlite::Result<std::optional<WorkflowRun>> load_workflow_run(sqlite::Database& db, int64_t run_id);
sqlite::Result<std::optional<std::pair<WorkflowRun, std::vector<WorkflowStep>>>> load_workflow_steps(
    sqlite::Database& db, int64_t run_id);
// "Unknown workflow run" when missing; a snapshot that does not read gives the reader's text.
Result<RunGraph> load_run_graph(sqlite::Database& db, int64_t run_id);

// The step ends done with the output (cut to 32,768 bytes) while it is still open; an agent
// step's with what its run reached as it ended.
sqlite::Result<bool> mark_step_done(sqlite::Database& db, int64_t step_id, std::string_view output,
                                    std::optional<int64_t> ended_reach = std::nullopt);
// The step fails with the text (cut to 500 bytes) while open; the run fails with it only when the
// step changed, so a late report cannot fail a run that has moved on.
sqlite::Result<bool> mark_step_failed(sqlite::Database& db, int64_t step_id, int64_t run_id, std::string_view text);
sqlite::Result<void> set_step_waiting(sqlite::Database& db, int64_t step_id, int64_t run_id);
// Ends a run that is still running or waiting; whether the row changed.
sqlite::Result<bool> finish_workflow_run(sqlite::Database& db, int64_t run_id, std::string_view status,
                                         std::optional<std::string_view> error);
// The newest output of that node in the run; "" when none or on any error.
std::string latest_step_output(sqlite::Database& db, int64_t run_id, std::string_view node_id);

Json workflow_run_json(const WorkflowRun& run);
Json workflow_step_json(const WorkflowStep& step);
// {"run": {...}, "steps": [...]} of one run, or nothing when the run does not exist.
sqlite::Result<std::optional<Json>> workflow_run_payload(sqlite::Database& db, int64_t run_id);

// Loads the run under the database lock and sends "agent://workflow_run".
void emit_workflow_run(core::Core& core, int64_t run_id);

}  // namespace pellakin::workflows
