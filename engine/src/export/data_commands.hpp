#pragma once
// The data transfer rows of the command table: export_data, import_data and import_preview.
// Each reads its arguments, then runs its body as one job on the blocking pool.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::xfer {

rt::Task<dispatch::CommandReply> export_data_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> import_data_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> import_preview_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::xfer
