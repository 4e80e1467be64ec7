#pragma once
// The chat's terminal commands: open, write, resize, close, replay.
#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

Result<dispatch::BlockingJob> terminal_open_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> terminal_write_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> terminal_resize_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> terminal_close_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> terminal_replay_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::workspace
