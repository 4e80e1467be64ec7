#include "engine/src/run/run_watcher.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/src/core/trace_log.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/handed_over_runs.hpp"
#include "engine/src/run/model_return.hpp"
#include "engine/src/run/task_event.hpp"

namespace pellakin::run {

rt::Task<void> fail_task_run(core::CorePtr core, std::string agent_id, std::optional<int64_t> thread_id,
                             int64_t task_id, core::OneShotReceiver<bool> run_join,
                             std::shared_ptr<core::Notify> wake, std::shared_ptr<const RunEngine> engine) {
  auto finished = co_await run_join.recv();
  if (!finished.value_or(false)) fail_stopped_run(*core, *engine, agent_id, thread_id, task_id);
  wake->notify_one();
}

void fail_stopped_run(core::Core& core, const RunEngine& engine, std::string_view agent_id,
                      std::optional<int64_t> thread_id, int64_t task_id) {
  (void)take_live_run(core, task_id);
  drop_connector_run_entry(core, task_id);
  if (engine.goal_run_failed) engine.goal_run_failed(core, agent_id, thread_id, task_id);
  std::vector<std::string> undelivered;
  if (engine.take_undelivered) undelivered = engine.take_undelivered(core, agent_id, task_id);
  if (engine.post_message) engine.post_message(core, agent_id, thread_id, "system", internal_error_text);
  record_run_error(core, task_id, internal_error_text);
  auto failed = core.with_db([&](sqlite::Database& db) -> std::optional<Task> {
    auto t = set_task_status(db, task_id, "failed");
    if (!t) return std::nullopt;
    return std::move(*t);
  });
  core::write_trace_line(core, "task.end", agent_id, fmt::format("task {} failed", task_id));
  mark_agent_idle(core, agent_id, task_id);
  if (failed) {
    emit_task_event(core, *failed);
    if (engine.channel_task_end) engine.channel_task_end(core, *failed, "failed");
    if (engine.settle_workflow_step) engine.settle_workflow_step(core, *failed, "failed", std::nullopt);
  }
  deliver_late_messages(core, engine, agent_id, task_id, thread_id, undelivered);
  drop_hold_task(core, task_id);
  release_waiting_task(core, task_id);
  forget_task_state(core, task_id);
  delete_budget_reservation(core, task_id);
  return_to_main_model_for_run(core, engine, agent_id, task_id);
}

}  // namespace pellakin::run
