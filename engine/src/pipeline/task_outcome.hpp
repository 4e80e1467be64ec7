#pragma once
// What became of a task, as the service is told: its status word, its numbers, its answer or
// failure, the tail of its transcript, the usage hold it waits on and its stored changes.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/run_learnings.hpp"

namespace pellakin::pipeline {

// The usage limit a queued task waits behind.
struct TaskLimit {
  std::optional<int64_t> resets_at;  // Unix ms
  std::string reason;                // redacted
  std::optional<std::string> kind;   // as `hold_cause` gives it
};

struct TaskOutcome {
  std::string status;  // "queued", "running", "done", "failed", "cancelled", ...
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::optional<std::string> error;  // a failed task's failure note, else its last system message
  std::optional<double> cost_usd;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> answer;  // the reply message the task left
  std::optional<RunCost> usage;       // its cost row
  std::optional<TaskLimit> limit;
  std::optional<std::string> log_tail;  // the newest 8,000 characters of its transcript
  // A finished task's stored changes, from which the coding report is made.
  std::optional<std::string> changes_json;
  bool continued_from_summary = false;
};

// The last error of the task's run, while the engine keeps it (the run engine records them).
std::optional<std::string> run_error_of(core::Core& core, int64_t task_id);

bool is_finished_status(std::string_view status);

// None when the task does not exist or its rows cannot be read. Every text is redacted. Takes
// the database lock, the run-error lock, the hold lock and the database lock again, one at a time.
std::optional<TaskOutcome> task_outcome(core::Core& core, int64_t task_id);

}  // namespace pellakin::pipeline
