#pragma once
// The run engine as the serve host installs it: the run of one task through the given provider
// turn, with the chat, goal and workflow services of the agent and chat modules.
#include "engine/src/run/run_engine.hpp"
#include "engine/src/task_run/handoff.hpp"

namespace pellakin::task_run {

// Every hook filled from the engine's own functions; `turn` runs the provider turns.
run::RunEngine make_run_engine(TurnServices turn);

}  // namespace pellakin::task_run
