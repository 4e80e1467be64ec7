#include "engine/src/core/effects.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/core/pending_run_queue.hpp"

namespace pellakin::core {
namespace {

std::atomic<ChatApprovalExpiry> chat_approval_expiry{nullptr};
std::atomic<HeldCardExpiry> held_card_expiry{nullptr};
std::atomic<WorkflowTaskEnd> workflow_task_end{nullptr};
std::atomic<StepApprovalResolver> step_approval_resolver{nullptr};
std::atomic<ChannelTaskCancel> channel_task_cancel{nullptr};
std::atomic<TelegramTaskCancel> telegram_task_cancel{nullptr};
std::atomic<ThreadTaskCancel> thread_task_cancel{nullptr};
std::atomic<AgentChannelsMoveOn> agent_channels_move_on{nullptr};
std::atomic<AgentStepsOrphaned> agent_steps_orphaned{nullptr};

}  // namespace

void set_chat_approval_expiry(ChatApprovalExpiry expiry) { chat_approval_expiry.store(expiry); }
void set_held_card_expiry(HeldCardExpiry expiry) { held_card_expiry.store(expiry); }
void set_workflow_task_end(WorkflowTaskEnd hook) { workflow_task_end.store(hook); }
void set_step_approval_resolver(StepApprovalResolver hook) { step_approval_resolver.store(hook); }
void set_channel_task_cancel(ChannelTaskCancel hook) { channel_task_cancel.store(hook); }
void set_telegram_task_cancel(TelegramTaskCancel hook) { telegram_task_cancel.store(hook); }
void set_thread_task_cancel(ThreadTaskCancel hook) { thread_task_cancel.store(hook); }
void set_agent_channels_move_on(AgentChannelsMoveOn hook) { agent_channels_move_on.store(hook); }
void set_agent_steps_orphaned(AgentStepsOrphaned hook) { agent_steps_orphaned.store(hook); }

Status report_agent_channels_move_on(Core& core, const std::vector<int64_t>& channel_ids) {
  if (auto hook = agent_channels_move_on.load()) return hook(core, channel_ids);
  return {};
}

void report_agent_steps_orphaned(Core& core) {
  if (auto hook = agent_steps_orphaned.load()) hook(core);
}

void report_held_card_dropped(Core& core, int64_t approval_id) {
  if (auto hook = held_card_expiry.load()) hook(core, approval_id);
}

void report_telegram_task_cancel(Core& core, int64_t task_id) {
  if (auto hook = telegram_task_cancel.load()) hook(core, task_id);
}

void report_thread_task_cancel(Core& core, std::string_view agent_id, int64_t thread_id, int64_t task_id) {
  if (auto hook = thread_task_cancel.load()) hook(core, agent_id, thread_id, task_id);
}

void report_channel_task_cancel(Core& core, int64_t task_id) {
  if (auto hook = channel_task_cancel.load()) hook(core, task_id);
}

void report_workflow_task_end(Core& core, int64_t task_id, std::optional<int64_t> thread_id, std::string_view status) {
  if (auto hook = workflow_task_end.load()) hook(core, task_id, thread_id, status);
}

void report_approval_resolved(Core& core, int64_t approval_id, std::string_view status,
                              const std::optional<std::string>& answer) {
  if (auto hook = step_approval_resolver.load()) hook(core, approval_id, status, answer);
}


void apply_effects(Core& core, EffectBatch batch) {
  for (auto& [name, payload] : batch.events) emit_event_json(core, name, std::move(payload));
  for (auto& task : batch.tasks) wake_agent_loop_for_task(core, std::move(task));
}

void wake_agent_loop(Core& core, std::string_view agent_id) {
  auto notifier = core.run_loop_notifiers.with([&](auto& map) -> std::shared_ptr<Notify> {
    auto it = map.find(std::string(agent_id));
    return it == map.end() ? nullptr : it->second;
  });
  if (!notifier) return;
  notifier->notify_one();
  // A deferred loop starts now and finds the signal kept for it.
  start_deferred_run_queue(core, agent_id);
}

void wake_agent_loop_for_task(Core& core, TaskEffect task) {
  emit_event_json(core, events::task, std::move(task.task));
  wake_agent_loop(core, task.agent_id);
}

Status end_task_cleanup(Core& core, int64_t task_id) {
  auto row = core.with_db([&](sqlite::Database& db) -> Result<std::optional<std::pair<std::string, std::optional<int64_t>>>> {
    auto st = db.query("SELECT agent_id, thread_id FROM tasks WHERE id = ?1", task_id);
    if (!st) return std::unexpected(st.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::nullopt;
    return std::make_pair(st->text(0), st->opt_int64(1));
  });
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("Task not found");
  auto [agent_id, thread_id] = std::move(**row);

  const WarmProcessKey task_key(agent_id, thread_id);
  stop_warm_processes(*core.warm_processes, [&](const WarmProcessKey& key) { return key == task_key; });

  auto signal = core.live_turns.with([&](auto& map) -> std::optional<OneShotSender<Json>> {
    auto it = map.find(task_id);
    if (it == map.end() || !it->second.signal) return std::nullopt;
    return std::exchange(it->second.signal, std::nullopt);
  });
  if (!signal) return {};
  signal.reset();  // whoever waits on it sees it closed
  if (auto expire = chat_approval_expiry.load()) expire(core, agent_id, thread_id);
  return {};
}

}  // namespace pellakin::core
