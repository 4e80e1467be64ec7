#pragma once
// The owner's commands of the decision assist: status, options, key and a trial question.
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::computer {

Result<dispatch::BlockingJob> decisions_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> decisions_set_options_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> decisions_set_key_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> decisions_clear_key_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
rt::Task<dispatch::CommandReply> decisions_test_command(dispatch::CommandContext ctx, dispatch::Args);

}  // namespace pellakin::computer
