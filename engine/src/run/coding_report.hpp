#pragma once
// The compact form of what a finished run changed, sent to the service as its report's result:
// files, commits, pull requests, the check, blockers and where the work landed, bounded in size.
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/src/pipeline/task_outcome.hpp"
#include "engine/src/run/task_changes.hpp"

namespace pellakin::run {

// None when the run left nothing to tell. `answer` is a done task's answer (the summary of a
// run outside git).
std::optional<Json> coding_report(const TaskChanges& changes, const std::optional<std::string>& answer);

// Every string value redacted in place; keys and other values stay.
void redact_json_strings(Json& value);

// The report's result of a finished task: its stored changes as a coding report, redacted.
std::optional<Json> outcome_coding_report(const pipeline::TaskOutcome& outcome);

}  // namespace pellakin::run
