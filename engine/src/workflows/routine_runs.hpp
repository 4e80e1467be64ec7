#pragma once
// Routine runs: the history of every attempt to start a routine (`routine_runs`), and the start
// on demand that the API, webhooks and the owner's command share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::workflows {

// Per routine, the newest rows that carry an outcome that are kept.
inline constexpr int routine_outcome_rows_kept = 200;

// One history row at now; nothing for a routine that is gone. With an outcome, the routine's
// older outcome rows beyond the kept 200 go. The caller holds the database lock.
sqlite::Result<void> record_routine_run(sqlite::Database& db, int64_t routine_id, std::optional<int64_t> task_id,
                                        std::string_view source, std::optional<std::string_view> outcome,
                                        std::optional<std::string_view> reason);
// A row without a task under its own hold of the lock; a failure is dropped.
void record_routine_outcome(core::Core& core, int64_t routine_id, std::string_view source, std::string_view outcome,
                            std::string_view reason);
// The routine's oldest queued task. The caller holds the database lock.
sqlite::Result<std::optional<run::Task>> queued_run_for_routine(sqlite::Database& db, int64_t routine_id);

// Data that arrived with a run, fenced between fresh markers and named as untrusted.
std::string untrusted_payload_block(std::string_view payload, std::string_view source);
// The routine's prompt, with the payload block after a blank line when the payload is not blank.
std::string routine_run_prompt(std::string_view prompt, const std::optional<std::string>& payload,
                               std::string_view source);

// Queues one run of the routine now (enabled or not), or answers the run already queued.
Result<run::Task> trigger_routine_run(core::Core& core, int64_t routine_id, const std::optional<std::string>& payload,
                                      std::string_view source);

}  // namespace pellakin::workflows
