#pragma once
// What a failed turn does next: a usage limit or an outage read from the turn's system notes
// puts the model that ran into a cool-down, then the run switches to a backup model and tries
// again, parks the task until the limit resets ("held"), or asks the outage retry; else the
// turn stays failed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::task_run {

// The turn as it ran: the run copy of the agent (its model possibly routed), the model the
// stored agent had before routing, the watermark of the turn and its input.
struct TurnAttempt {
  agent::Agent agent;
  std::optional<std::string> own_model;
  int64_t watermark = 0;
  turn::TurnInput input;
  std::optional<std::string> prompt_note;  // put in front of every assembled request of the run
};

// Runs one more turn with a new run copy and input; its final status ("done", "failed" or
// "cancelled").
using TurnAgain = std::function<rt::Task<std::string>(const agent::Agent&, const turn::TurnInput&)>;

// Entered with the turn's final status; "held" when the task waits for a limit or a retry. When
// it ran further turns, `attempt` is the last one's.
rt::Task<std::string> settle_failed_turn(core::CorePtr core, const run::Task& task, std::string status,
                                         TurnAttempt& attempt, TurnAgain again);

// The provider name is the built-in claude program.
bool is_claude_program(core::Core& core, std::string_view provider);

}  // namespace pellakin::task_run
