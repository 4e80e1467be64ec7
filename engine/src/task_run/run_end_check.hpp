#pragma once
// The run-end check of a coding run: the chosen command runs as a script run in the run's
// folder (inside the sandbox when the agent has one), bounded by a time limit and by the task's
// stop; its verdict is posted into the chat and remembered for the fix attempts.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/one_shot.hpp"
#include "engine/src/task_run/check_detect.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::task_run {

struct CheckVerdict {
  enum class Kind { passed, failed, not_run };
  Kind kind = Kind::not_run;
  std::string text;  // the output of a failure; the reason when it did not run
};

struct CheckRun {
  agent::Agent agent;
  std::optional<int64_t> thread_id;
  CheckChoice choice;
  std::string folder;
  int limit_secs = 600;
};

// `stop` is the task's stop signal: when it fires the check is stopped and did not run.
rt::Task<CheckVerdict> run_end_checks(core::CorePtr core, CheckRun check, core::OneShotReceiver<Json>& stop);

// The count of pending approvals of the chat; 0 on an error.
int64_t pending_approval_count(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id);

// Adds the check's time to the task's timings (a negative time counts as 0).
void add_check_time(core::Core& core, int64_t task_id, int64_t ms);

}  // namespace pellakin::task_run
