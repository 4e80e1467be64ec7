#pragma once
// `computer_sequence`: up to eight steps of one task run in order in one call, each exactly as its
// own tool would run, with optional expectations, ending in one report with a fresh look at the
// screen.
#include <cstdint>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/computer/action_runner.hpp"

namespace pellakin::computer {

rt::Task<Result<Json>> run_computer_sequence(core::CorePtr core, agent::Agent agent, int64_t task,
                                             std::vector<SequenceStep> steps, bool snapshot, PendingApproval pending);

}  // namespace pellakin::computer
