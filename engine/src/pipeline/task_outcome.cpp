#include "engine/src/pipeline/task_outcome.hpp"

#include "base/sqlite/row_values.hpp"

namespace pellakin::pipeline {

std::optional<std::string> run_error_of(core::Core& core, int64_t task_id) {
  return core.run_errors.with([&](const auto& errors) -> std::optional<std::string> {
    auto it = errors.find(task_id);
    if (it == errors.end()) return std::nullopt;
    return it->second.text;
  });
}

std::optional<TaskOutcome> task_outcome(core::Core& core, int64_t task_id) {
  auto outcome = core.with_db([&](sqlite::Database& db) -> std::optional<TaskOutcome> {
    auto st = db.query("SELECT status, agent_id, thread_id, cost_usd, duration_ms FROM tasks WHERE id = ?1", task_id);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    namespace r = sqlite::row;
    TaskOutcome out;
    r::Reader read{*st, std::nullopt};
    read(out.status, r::text, 0);
    read(out.agent_id, r::text, 1);
    read(out.thread_id, r::opt_integer, 2);
    read(out.cost_usd, r::opt_real, 3);
    read(out.duration_ms, r::opt_integer, 4);
    if (read.error) return std::nullopt;
    auto answer = db.query(
        "SELECT m.content FROM task_answers a JOIN messages m ON m.id = a.message_id WHERE a.task_id = ?1", task_id);
    if (answer && answer->step().value_or(false)) out.answer = answer->text(0);
    if (auto cost = read_run_cost(db, task_id)) out.usage = *cost;
    return out;
  });
  if (!outcome) return std::nullopt;
  outcome->error = run_error_of(core, task_id);
  return outcome;
}

}  // namespace pellakin::pipeline
