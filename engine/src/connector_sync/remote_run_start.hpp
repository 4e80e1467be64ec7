#pragma once
// Runs the service hands over in a sync answer, each turned into one queued task of its agent
// in the right chat, with the run-scoped facts the rest of the engine reads (run token,
// computer-use budget, code link, learn question); or recorded with why it could not be.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/connector/run_folder_grants.hpp"
#include "engine/src/connector/service_records.hpp"

namespace pellakin::connector {

// INSERT OR REPLACE of the run's row: no status yet, created now.
sqlite::Result<void> record_connector_run(sqlite::Database& db, const RemoteRun& run, std::optional<int64_t> task_id,
                                          const std::optional<std::string>& fail_reason, int64_t now_ms);

// The branch rule of a code link: 1 to 100 of letters, digits, "-", ".", "/", "_", no leading
// "-", "/" or ".", no trailing "/" or ".", neither ".." nor "//".
bool code_link_branch_ok(std::string_view branch);

// The run's prompt with the runner's screen-work note, and the effort it runs at.
struct RunPromptChoice {
  std::string prompt;
  std::optional<core::EffortChoice> effort;
};
RunPromptChoice run_prompt_choice(const RemoteRun& run, bool runner_mode);

// Takes the runs in order, each handled to its end before the next.
rt::Task<void> start_remote_runs(ConnectorState& state, std::vector<RemoteRun> runs);

// Takes back what a run start handed to the engine for the task (all but the background mark).
void withdraw_run_entries(core::Core& core, int64_t task_id);
// What the engine keeps for a handed-over run's task until the run is forgotten: its run token,
// computer-use budget, failure text and handed-over entry.
void forget_run_task(core::Core& core, int64_t task_id);

}  // namespace pellakin::connector
