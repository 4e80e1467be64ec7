#include "engine/src/workflows/workflow_steps.hpp"

#include <mutex>
#include <vector>

#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/workflows/followups.hpp"
#include "engine/src/workflows/waits.hpp"
#include "engine/src/workflows/workflow_engine.hpp"
#include "engine/src/workflows/workflow_records.hpp"
#include "engine/src/workflows/workflow_waits.hpp"

namespace pellakin::workflows {
namespace {

struct OrphanStep {
  int64_t id = 0;
  int64_t run_id = 0;
};

// Open steps of open runs whose task or approval no longer exists.
constexpr std::string_view kOrphanStepsSql =
    "SELECT s.id, s.run_id FROM workflow_steps s JOIN workflow_runs r ON r.id = s.run_id "
    "WHERE r.status IN ('running', 'waiting') AND ("
    "(s.status = 'running' AND s.task_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM tasks t WHERE t.id = s.task_id)) OR "
    "(s.status = 'waiting' AND s.approval_id IS NOT NULL AND "
    "NOT EXISTS(SELECT 1 FROM approvals a WHERE a.id = s.approval_id))) ORDER BY s.id";

std::optional<std::string> newest_message_after(sqlite::Database& db, int64_t thread_id, std::string_view role,
                                                int64_t mark) {
  auto v = db.query_value<std::string>(
      "SELECT content FROM messages WHERE thread_id = ?1 AND role = ?2 AND id > ?3 ORDER BY id DESC LIMIT 1", thread_id,
      role, mark);
  if (!v || !*v) return std::nullopt;
  return **v;
}

StepNext finish_in_transaction(sqlite::Database& db, const StepRef& step, std::string_view output, bool set_prev,
                               std::string_view label, std::optional<int64_t> ended_reach) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return {};
  auto done = mark_step_done(db, step.id, output, ended_reach);
  if (!done || !*done) return {};
  auto resumed =
      db.execute("UPDATE workflow_runs SET status = 'running' WHERE id = ?1 AND status IN ('running', 'waiting')",
                 step.run_id);
  if (!resumed || *resumed == 0) return {};
  if (set_prev) {
    auto prev = db.execute("UPDATE workflow_runs SET prev = ?2 WHERE id = ?1", step.run_id,
                           std::string(text::truncate_bytes(output, kStepOutputBytes)));
    if (!prev) return {};
  }
  StepNext next{true, std::nullopt};
  if (auto graph = load_run_graph(db, step.run_id)) next.node = next_node_by_label(graph->edges, step.node_id, label);
  if (!tx->commit()) return {};
  return next;
}

}  // namespace

StepNext finish_workflow_step(core::Core& core, const StepRef& step, std::string_view output, bool set_prev,
                              std::string_view label, std::optional<int64_t> ended_reach) {
  StepNext next = core.with_db(
      [&](sqlite::Database& db) { return finish_in_transaction(db, step, output, set_prev, label, ended_reach); });
  emit_workflow_run(core, step.run_id);
  return next;
}

void fail_workflow_step(core::Core& core, int64_t step_id, int64_t run_id, std::string_view message) {
  std::string text = rt::redact_secrets(message);
  core.with_db([&](sqlite::Database& db) { (void)mark_step_failed(db, step_id, run_id, text); });
  emit_workflow_run(core, run_id);
}

void workflow_task_ended(core::Core& core, int64_t task_id, std::optional<int64_t> thread_id,
                         std::string_view status, std::optional<int64_t> reach) {
  std::optional<std::string> assistant, system;
  auto step = core.with_db([&](sqlite::Database& db) -> std::optional<StepRef> {
    auto st = db.query(
        "SELECT s.id, s.run_id, s.node_id, COALESCE(s.mark, 0) FROM workflow_steps s JOIN workflow_runs r ON "
        "r.id = s.run_id WHERE s.task_id = ?1 AND s.status = 'running' AND r.status IN ('running', 'waiting')",
        task_id);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    StepRef s{st->int64(0), st->int64(1), st->text(2), st->int64(3)};
    if (thread_id) {
      assistant = newest_message_after(db, *thread_id, "assistant", s.mark);
      system = newest_message_after(db, *thread_id, "system", s.mark);
    }
    return s;
  });
  if (!step) return;
  if (status == "done") {
    StepNext next = finish_workflow_step(core, *step, assistant.value_or(""), true, "", reach);
    if (next.next) drive_workflow_run(core, step->run_id, next.node);
  } else if (status == "cancelled") {
    fail_workflow_step(core, step->id, step->run_id, "Task was cancelled");
  } else {
    std::string note = system ? std::string(text::trim(*system)) : std::string();
    fail_workflow_step(core, step->id, step->run_id, note.empty() ? std::string("Task failed") : *system);
  }
}

void workflow_task_ended(core::Core& core, const run::Task& task, std::string_view status,
                         std::optional<int64_t> reach) {
  workflow_task_ended(core, task.id, task.thread_id, status, reach);
}

void fail_orphaned_steps(core::Core& core) {
  auto steps = core.with_db([&](sqlite::Database& db) {
    std::vector<OrphanStep> out;
    auto st = db.prepare(kOrphanStepsSql);
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::vector<OrphanStep>();
      if (!*row) return out;
      out.push_back({st->int64(0), st->int64(1)});
    }
  });
  for (const auto& s : steps) fail_workflow_step(core, s.id, s.run_id, "Agent was deleted");
  emit_followups(core);
  emit_wait_event(core);
}

void install_workflow_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::set_workflow_task_end(
        [](core::Core& core, int64_t task_id, std::optional<int64_t> thread_id, std::string_view status) {
          workflow_task_ended(core, task_id, thread_id, status);
        });
    core::set_agent_steps_orphaned(fail_orphaned_steps);
    core::set_step_approval_resolver(
        [](core::Core& core, int64_t approval_id, std::string_view status, const std::optional<std::string>& answer) {
          resolve_step_approval(core, approval_id, status, answer);
        });
  });
}

}  // namespace pellakin::workflows
