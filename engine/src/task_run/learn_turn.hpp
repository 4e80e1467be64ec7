#pragma once
// One more question to a service run's warm session after the run: in a fork of the session,
// at low effort and without tools; the answer waits in "run_learnings" for the service. A learn
// turn that would no longer hit the warm cache, or whose chat moved on, is dropped unlaunched.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/run/task_live_record.hpp"

namespace pellakin::task_run {

// The learn task cancelled before anything started, with the trace "learn.drop".
void drop_learn_turn(core::Core& core, const run::Task& task, std::string_view reason);

// The whole run of a claimed learn task: its checks, the turn and its end.
rt::Task<void> learn_turn(core::CorePtr core, agent::Agent agent, run::Task task);

// After a done run of a service agent on claude that the service asked a learn question for,
// while its cache is still warm: the learn task at the front of the queue, with its context.
void queue_learn_followup(core::Core& core, const agent::Agent& agent, const run::Task& task,
                          const run::TurnStats& stats);

// How long a learn turn reads its answer (120 s); tests shorten it.
void set_learn_time_limit(std::chrono::milliseconds limit);

}  // namespace pellakin::task_run
