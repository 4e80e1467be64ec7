#pragma once
// The workflow-run rows: ending a run and announcing it with its steps.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::workflows {

// Ends a run that is still running or waiting; whether the row changed.
sqlite::Result<bool> finish_workflow_run(sqlite::Database& db, int64_t run_id, std::string_view status,
                                         std::optional<std::string_view> error);

// {"run": {...}, "steps": [...]} of one run, or nothing when the run does not exist.
sqlite::Result<std::optional<Json>> workflow_run_payload(sqlite::Database& db, int64_t run_id);

// Loads the run under the database lock and sends "agent://workflow_run".
void emit_workflow_run(core::Core& core, int64_t run_id);

}  // namespace pellakin::workflows
