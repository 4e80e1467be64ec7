#pragma once
// `list_computer_log`: an agent's computer-use log, newest first.
#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::computer {

// Absent gives 100; otherwise kept within 1..500.
int64_t computer_log_limit(std::optional<int64_t> asked);

Result<dispatch::BlockingJob> list_computer_log_command(const dispatch::CommandContext& ctx,
                                                        dispatch::AgentLimitRequest r);

}  // namespace pellakin::computer
