#pragma once
// The owner's routine commands: list, create, change, switch on and off, delete and run now.
#include <span>

#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workflows {

Result<dispatch::BlockingJob> list_all_routines_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> list_routines_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
// The commands' declared arguments, from the field lists that fill their records.
std::span<const dispatch::ArgSpec> create_routine_args();
std::span<const dispatch::ArgSpec> update_routine_args();
Result<dispatch::BlockingJob> create_routine_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> update_routine_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> set_routine_enabled_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> delete_routine_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> run_routine_now_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::workflows
