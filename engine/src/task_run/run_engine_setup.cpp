#include "engine/src/task_run/run_engine_setup.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/channels/channel_task_end.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/goals/goal_stops.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/run/run_watcher.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/task_run/held_sent_task.hpp"
#include "engine/src/task_run/run_task.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"
#include "engine/src/workflows/workflow_steps.hpp"

namespace pellakin::task_run {

run::RunEngine make_run_engine(TurnServices turn) {
  run::RunEngine hooks;
  hooks.cancel_queued_tasks = [](core::Core& core, std::string_view agent_id) {
    agent::cancel_agent_queued_tasks(core, agent_id);
  };
  hooks.post_message = [](core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                          std::string_view role, std::string_view text) {
    chat::post_agent_message(core, agent_id, thread_id, role, text);
  };
  hooks.queue_message = [](core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                           std::string_view text) -> Status {
    auto task = chat::queue_text_a_run_missed(core, agent_id, text, thread_id);
    if (!task) return fail(task.error());
    return {};
  };
  // The run's pending inputs first, then what its steering channel still holds.
  hooks.take_undelivered = [](core::Core& core, std::string_view agent_id, int64_t task_id) {
    std::vector<std::string> texts = run::take_run_inbox(core, task_id).pending_inputs;
    for (auto& text : turn::take_steer_channel(core, turn::steer_key(agent_id, task_id))) texts.push_back(std::move(text));
    return texts;
  };
  hooks.goal_run_failed = [](core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                             int64_t task_id) {
    (void)goals::take_run_goal_marks(core, task_id);
    auto goal = core.with_db([&](sqlite::Database& db) { return goals::find_thread_goal(db, agent_id, thread_id); });
    if (!goal || !*goal || !goals::is_working_status((*goal)->status)) return;
    goals::pause_goal(core, **goal, "error", run::internal_error_text);
    goals::emit_goal_event(core, (*goal)->id);
  };
  hooks.settle_workflow_step = [](core::Core& core, const run::Task& task, std::string_view status,
                                  std::optional<int64_t> reach) {
    workflows::workflow_task_ended(core, task, status, reach);
  };
  hooks.hold_at_start = [](core::Core& core, const run::Task& task) { return hold_sent_task(core, task); };
  hooks.channel_task_end = [](core::Core& core, const run::Task& task, std::string_view status) {
    channels::channel_task_end(core, task, status);
  };

  auto services = std::make_shared<RunServices>();
  services->turn = std::move(turn);
  services->hooks = hooks;
  std::shared_ptr<const RunServices> shared = services;
  hooks.run_task = [shared](core::CorePtr core, run::Task task) -> rt::Task<void> {
    return run_task(std::move(core), std::move(task), shared);
  };
  return hooks;
}

}  // namespace pellakin::task_run
