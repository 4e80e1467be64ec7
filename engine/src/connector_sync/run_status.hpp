#pragma once
// What, if anything, the service must hear about one handed-over run now.
#include <cstdint>
#include <optional>

#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector/run_reports.hpp"
#include "engine/src/pipeline/task_outcome.hpp"

namespace pellakin::connector {

struct RunStatusInput {
  const ConnectorRunRow& row;
  const std::optional<pipeline::TaskOutcome>& outcome;
  int64_t done_for_ms = 0;  // how long the task has been seen done without an answer
  bool restarted = false;
  int64_t now_ms = 0;
  int64_t lease_seconds = 120;
  std::optional<Json> result = std::nullopt;  // a finished task's coding report
};

// max(lease, 3) s / 3.
int64_t heartbeat_ms(int64_t lease_seconds);

std::optional<RunReport> connector_run_status(const RunStatusInput& in);

}  // namespace pellakin::connector
