#pragma once
// Side effects of database work, collected while the database lock is held and applied once
// the transaction has committed and the lock is free. A batch of a failed operation is simply
// dropped, so no event announces a change that did not happen.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::core {

struct Core;

// A task whose new state must be announced ("agent://task" with its JSON form) and whose
// agent's run loop must be woken.
struct TaskEffect {
  std::string agent_id;
  Json task;
};

struct EffectBatch {
  std::vector<std::pair<std::string, Json>> events;
  std::vector<TaskEffect> tasks;

  // The name made in its place: a moved temporary GCC 12 takes for a copy past its end.
  void add_event(std::string_view name, Json payload) {
    events.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(std::move(payload)));
  }
  void add_task(std::string agent_id, Json task_json) { tasks.push_back({std::move(agent_id), std::move(task_json)}); }
  bool empty() const { return events.empty() && tasks.empty(); }
};

// Events in order, then task announcements with their wake-ups. Call without the database
// lock. Never fails.
void apply_effects(Core& core, EffectBatch batch);

// Wakes that agent's run loop, if it has one.
void wake_agent_loop(Core& core, std::string_view agent_id);
// Announces the task, then wakes its agent's run loop.
void wake_agent_loop_for_task(Core& core, TaskEffect task);

// After a task ended: kills the agent's kept-alive programs of the task's chat, closes the
// task's live-turn signal and, when there was one, expires the chat's pending approvals that
// belong to no workflow step (through the hook below). "Task not found" when the task does not
// exist.
Status end_task_cleanup(Core& core, int64_t task_id);

// Expires the chat's pending approvals that no workflow step waits on, but a card held for the
// owner's word on a task (it waits for the owner, not for a run of that chat). The approvals module
// installs it (approvals/approval_expiry.hpp); unset, nothing is expired.
using ChatApprovalExpiry = void (*)(Core& core, std::string_view agent_id, std::optional<int64_t> thread_id);
void set_chat_approval_expiry(ChatApprovalExpiry expiry);
// A card held for the owner's word on a queued task that is gone (cancelled, or deleted with its
// chat) expires. The approvals module installs it (for modules below it: the cancel's release,
// the chat's delete); unset, nothing is expired.
using HeldCardExpiry = void (*)(Core& core, int64_t approval_id);
void set_held_card_expiry(HeldCardExpiry expiry);
void report_held_card_dropped(Core& core, int64_t approval_id);

// The workflow step that waits for a task which ended (a queued task cancelled, say). The
// workflows module installs it; unset, nothing happens.
using WorkflowTaskEnd = void (*)(Core& core, int64_t task_id, std::optional<int64_t> thread_id,
                                 std::string_view status);
void set_workflow_task_end(WorkflowTaskEnd hook);
void report_workflow_task_end(Core& core, int64_t task_id, std::optional<int64_t> thread_id, std::string_view status);

// The channel request of a queued task that was cancelled: it is cancelled too and its channel
// dispatches its next request. The channels module installs it; unset, nothing happens.
using ChannelTaskCancel = void (*)(Core& core, int64_t task_id);
void set_channel_task_cancel(ChannelTaskCancel hook);
void report_channel_task_cancel(Core& core, int64_t task_id);

// The Telegram chat a queued task came from hears that it was cancelled, and the task leaves the
// bot's table. The telegram module installs it; unset, nothing happens.
using TelegramTaskCancel = void (*)(Core& core, int64_t task_id);
void set_telegram_task_cancel(TelegramTaskCancel hook);
void report_telegram_task_cancel(Core& core, int64_t task_id);

// A queued task of a chat that was cancelled: the swarm that chat is a job of, or whose jobs it
// waits on, hears of it as of a task that ended. The swarm module installs it; unset, nothing happens.
using ThreadTaskCancel = void (*)(Core& core, std::string_view agent_id, int64_t thread_id, int64_t task_id);
void set_thread_task_cancel(ThreadTaskCancel hook);
void report_thread_task_cancel(Core& core, std::string_view agent_id, int64_t thread_id, int64_t task_id);

// After an agent's row is gone: the channels it was a member of dispatch their next requests
// (the channels module installs it; unset, nothing happens and nothing fails).
using AgentChannelsMoveOn = Status (*)(Core& core, const std::vector<int64_t>& channel_ids);
void set_agent_channels_move_on(AgentChannelsMoveOn hook);
Status report_agent_channels_move_on(Core& core, const std::vector<int64_t>& channel_ids);

// After an agent's row is gone: workflow steps that waited on its runs or approvals fail, and
// the follow-up and wait lists are sent again. The workflows module installs it.
using AgentStepsOrphaned = void (*)(Core& core);
void set_agent_steps_orphaned(AgentStepsOrphaned hook);
void report_agent_steps_orphaned(Core& core);

// The workflow step that waits for an approval which left `pending` (answered or expired). The
// workflows module installs it; unset, nothing happens.
using StepApprovalResolver = void (*)(Core& core, int64_t approval_id, std::string_view status,
                                      const std::optional<std::string>& answer);
void set_step_approval_resolver(StepApprovalResolver hook);
void report_approval_resolved(Core& core, int64_t approval_id, std::string_view status,
                              const std::optional<std::string>& answer);

}  // namespace pellakin::core
