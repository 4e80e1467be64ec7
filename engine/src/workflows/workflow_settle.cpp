#include "engine/src/workflows/workflow_settle.hpp"

#include <optional>
#include <string>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/workflows/workflow_records.hpp"

namespace pellakin::workflows {
namespace {

struct StepRef {
  int64_t id = 0;
  int64_t run_id = 0;
  int64_t mark = 0;
};

std::optional<std::string> newest_after(sqlite::Database& db, int64_t thread_id, int64_t mark, std::string_view role) {
  auto v = db.query_value<std::string>(
      "SELECT content FROM messages WHERE thread_id = ?1 AND id > ?2 AND role = ?3 ORDER BY id DESC LIMIT 1", thread_id,
      mark, role);
  if (!v) return std::nullopt;
  return *v;
}

// The workflow engine's own step writers are not built yet: the step is marked here, only
// while it runs or waits, and the run announced.
void end_step(core::Core& core, const StepRef& step, std::string_view status, const std::string& output) {
  auto changed = core.with_db([&](sqlite::Database& db) {
    auto r = db.execute(
        "UPDATE workflow_steps SET status = ?2, output = ?3, finished_at = ?4 "
        "WHERE id = ?1 AND status IN ('running', 'waiting')",
        step.id, status, output, now_unix_ms());
    return r && *r > 0;
  });
  if (changed) emit_workflow_run(core, step.run_id);
}

}  // namespace

void settle_workflow_step(core::Core& core, const run::Task& task, std::string_view outcome) {
  if (!task.thread_id) return;
  std::optional<std::string> assistant, system;
  auto step = core.with_db([&](sqlite::Database& db) -> std::optional<StepRef> {
    auto st = db.query(
        "SELECT s.id, s.run_id, COALESCE(s.mark, 0) FROM workflow_steps s JOIN workflow_runs r ON r.id = s.run_id "
        "WHERE s.task_id = ?1 AND s.status = 'running' AND r.status IN ('running', 'waiting') ORDER BY s.id LIMIT 1",
        task.id);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    StepRef s{st->int64(0), st->int64(1), st->int64(2)};
    assistant = newest_after(db, *task.thread_id, s.mark, "assistant");
    system = newest_after(db, *task.thread_id, s.mark, "system");
    return s;
  });
  if (!step) return;
  if (outcome == "done") {
    end_step(core, *step, "done", assistant.value_or(""));
  } else if (outcome == "cancelled") {
    end_step(core, *step, "failed", "Task was cancelled");
  } else {
    std::string note = system ? std::string(text::trim(*system)) : std::string();
    end_step(core, *step, "failed", rt::redact_secrets(note.empty() ? "Task failed" : note));
  }
}

}  // namespace pellakin::workflows
