#pragma once
// Placing, ending and checking usage holds. A hold keeps an agent's queue waiting until a limit
// resets or a retry is due; the registry is keyed by the task that ran into the limit first, and
// an agent has at most one hold. Later tasks that run into the same hold join its held-task list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::pipeline {

struct UsageLimit {
  std::optional<int64_t> resets_at;  // ms since 1970, when the provider named it
  std::string reason;                // the failure line the owner sees
};

struct HeldTask {
  int64_t id = 0;
  std::optional<int64_t> thread_id;
};

// A hold of another task of the agent stays and is extended only to a later `until` (then with
// a new timer, and the new reset time when one is given); the task joins the held list (and the
// waiting set when the hold is waiting). Otherwise a new hold replaces the agent's, its held
// list is emptied and a timer ends it at `until`. Publishes nothing: the caller requeues the task.
void place_usage_hold(const core::CorePtr& core, const agent::Agent& agent, const HeldTask& task,
                      const UsageLimit& limit, int64_t until_ms, std::string_view cause);

// A retry after an outage: held until the retry time, the note's first line as the reason.
void hold_for_outage(const core::CorePtr& core, const agent::Agent& agent, const HeldTask& task,
                     std::string_view cause, std::string_view note, int64_t retry_at_ms);

// A hold until `until_ms` whose reason is the note's first non-blank line (cut to 200).
void hold_agent_with_first_line(const core::CorePtr& core, const agent::Agent& agent, const HeldTask& task,
                                std::string_view cause, std::string_view note, int64_t until_ms);

// At a hold's wake time: removes the agent's hold only while it still holds that task with that
// wake time, then publishes the holds and wakes the agent's run loop. Whether it removed it.
bool expire_usage_hold(core::Core& core, const std::string& agent_id, int64_t task_id, int64_t wake_at_ms);
rt::Task<void> expire_hold_after(core::CorePtr core, std::string agent_id, int64_t task_id, int64_t wake_at_ms);

// The agent has a hold whose task is still queued or running. A hold whose task is neither (or
// cannot be read) is dropped here, with its task leaving the waiting set, and published.
bool has_live_usage_hold(core::Core& core, std::string_view agent_id);

}  // namespace pellakin::pipeline
