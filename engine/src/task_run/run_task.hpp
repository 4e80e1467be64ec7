#pragma once
// The run of one claimed task: start checks, registration, the turn through the hand-off
// wrapper, the steps after the turn and the wrap-up that writes the final status. Every result
// goes to the database, the events and the chat; the procedure itself never fails.
#include <memory>

#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/run_engine.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/task_run/handoff.hpp"

namespace pellakin::task_run {

inline constexpr std::string_view agent_removed_text = "The assistant was removed before this run started";
inline constexpr std::string_view session_lost_text =
    "The session could not be resumed, also not with a new one; the run stopped.";

struct RunServices {
  TurnServices turn;
  // The chat and goal services of the end steps (its `run_task` is not used here).
  run::RunEngine hooks;
};

rt::Task<void> run_task(core::CorePtr core, run::Task task, std::shared_ptr<const RunServices> services);

// The final status a turn's word gives: one of "done", "failed", "cancelled".
std::string final_status_of(std::string_view outcome);

}  // namespace pellakin::task_run
