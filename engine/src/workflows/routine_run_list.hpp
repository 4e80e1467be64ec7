#pragma once
// `list_routine_runs`: a routine's newest start attempts, each with what its task (if it still
// exists) knows about the run.
#include <cstdint>
#include <optional>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::workflows {

// The effective page size: 50 by default, else the request held between 1 and 500.
int64_t routine_run_page(std::optional<int64_t> limit);

Result<dispatch::BlockingJob> list_routine_runs_command(const dispatch::CommandContext& ctx, dispatch::IdLimitRequest r);

}  // namespace pellakin::workflows
