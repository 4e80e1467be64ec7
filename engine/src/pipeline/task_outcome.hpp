#pragma once
// What became of a task, as the service is told: its status word, where it ran and its error.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/run_learnings.hpp"

namespace pellakin::pipeline {

struct TaskOutcome {
  std::string status;  // "queued", "running", "done", "failed" or "cancelled"
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::optional<std::string> error;  // the run's last error, while the engine keeps it
  std::optional<double> cost_usd;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> answer;  // the reply message the task left
  std::optional<RunCost> usage;       // its cost row
};

// The last error of the task's run, while the engine keeps it (the run engine records them).
std::optional<std::string> run_error_of(core::Core& core, int64_t task_id);

// None when the task does not exist or its row cannot be read. Takes the database lock, then
// the run-error lock, one after the other.
std::optional<TaskOutcome> task_outcome(core::Core& core, int64_t task_id);

}  // namespace pellakin::pipeline
