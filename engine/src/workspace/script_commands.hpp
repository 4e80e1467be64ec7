#pragma once
// The chat's project script commands: start one, list a chat's runs, read a run's output, stop it.
#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

rt::Task<dispatch::CommandReply> script_run_command(dispatch::CommandContext ctx, dispatch::Args a);
Result<dispatch::BlockingJob> list_script_runs_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> script_output_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> script_stop_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::workspace
