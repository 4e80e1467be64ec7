#pragma once
// A run the service handed over that failed because the provider was down, overloaded or
// unreachable (or its sign-in expired inside the sandbox) is tried again later, up to four
// times, but only while the failed try did nothing: a try that called tools is never repeated.
#include <array>
#include <cstdint>
#include <string_view>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

inline constexpr std::array<int64_t, 4> OUTAGE_RETRY_DELAYS = {30'000, 120'000, 600'000, 1'800'000};

// Whether a retry was scheduled (the task is then held until the retry time); posts the retry,
// interruption or give-up note. `since_id` is the message watermark of the try.
bool handle_provider_outage(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                            int64_t since_id);

// The trace lines of a task's end: "run.error" with the try's last system note (or "Task
// failed") for a failed task, then "task.end". Nothing is read while tracing is off.
void trace_task_end(core::Core& core, std::string_view agent_id, const run::Task& task, std::string_view status,
                    int64_t since_id);

}  // namespace pellakin::task_run
