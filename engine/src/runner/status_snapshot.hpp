#pragma once
// One status line's worth of what the app shows about the runner, gathered at every loop turn.
// Reads only; a read that fails gives its member's empty form.
#include <string>

#include "engine/src/connector/dev_folders.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/runner/run_counts.hpp"
#include "engine/src/runner/runner_host.hpp"

namespace pellakin::runner {

// The project folder objects with their deploy members ("deploy_command", "deploy_env" names
// only, sorted; "deploy_protect").
std::vector<Json> dev_folder_status(core::Core& core, const std::vector<connector::DevFolder>& folders);
// The deploys that ended without their run reading the verdict, oldest first.
std::vector<Json> deploy_ended_entries(core::Core& core);

// The text of the status line. Holds the host's state and probe locks until it is built.
std::string gather_status_line(core::Core& core, RunnerHost& host, const RunCounts& counts);

}  // namespace pellakin::runner
