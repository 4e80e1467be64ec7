#pragma once
// Quick-open: the files of a chat's folder that best match what the user typed.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

rt::Task<dispatch::CommandReply> list_workspace_files_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::workspace
