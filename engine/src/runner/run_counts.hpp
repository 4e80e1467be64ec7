#pragma once
// The numbers of the runner's status line: the usage limit that holds queued service runs back,
// the agents the service provisioned and its runs running now.
#include <cstdint>
#include <optional>

#include "engine/src/core/core.hpp"
#include "engine/src/runner/protocol_lines.hpp"

namespace pellakin::runner {

struct RunCounts {
  std::optional<RunLimit> limit;
  uint64_t agents = 0;
  uint64_t running = 0;
};

// Three queries under the database lock (a failed one counts 0), then the first live usage hold
// among the queued service runs.
RunCounts runner_run_counts(core::Core& core);

}  // namespace pellakin::runner
