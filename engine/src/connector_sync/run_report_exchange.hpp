#pragma once
// The last leg of every sync cycle: how each handed-over run stands, the unreported token usage
// and the learnings, sent to runtime/report; then the runs the service took in a final state, or
// refused, are forgotten (refused ones stopped in runner mode).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/connector/run_reports.hpp"
#include "engine/src/connector_sync/runtime_call.hpp"
#include "engine/src/workspace/deploy_outcomes.hpp"

namespace pellakin::connector {

// At most 50 rows not yet reported, of the last seven days, never of kind "run"; "summary",
// "ping" and "learn" rows only with their switch. A failed query gives none. Hold the lock.
std::vector<CostReportRow> unreported_costs(sqlite::Database& db, int64_t now_ms, bool summary, bool ping, bool learn);
// Only the rows sent (task id and time) are marked.
void mark_costs_reported(sqlite::Database& db, const std::vector<CostReportRow>& rows, int64_t now_ms);

// The ends of deploys run for a handed-over run and not yet taken by the service.
std::vector<Json> deploy_end_entries(const std::vector<workspace::DeployOutcome>& ends);

// Nothing when the exchange succeeded (or had nothing to send), else the call's failure.
rt::Task<std::optional<RuntimeCallError>> run_report_exchange(ConnectorState& state);

}  // namespace pellakin::connector
