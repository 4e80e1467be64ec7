#pragma once
// The approvals' rows of the command table. Arguments are read first, in the order listed; the
// bodies run on the blocking pool.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::approvals {

Result<dispatch::BlockingJob> answer_approval_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> list_approvals_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> list_approval_rules_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> delete_approval_rule_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::approvals
