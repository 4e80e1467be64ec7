#pragma once
// After a done run whose check failed: a fix task in the same chat, up to the agent's limit, or
// one message saying why none was queued.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

// `folder` is the folder the check ran in; `label` the check's label ("auto: {}" for a detected
// one). The fix task keeps `sender`, the run that ended: the output is of that run's making, so an
// agent the user widened since waits for the user's word before it acts on it.
void verify_check_followup(core::Core& core, const agent::Agent& agent, const run::Task& task,
                           const std::string& folder, const std::string& label, const std::string& output,
                           const std::optional<run::TaskSender>& sender);

// The fix limit: `verifyMax` held to 1..5.
uint32_t fix_attempt_limit(uint32_t verify_max);

}  // namespace pellakin::task_run
