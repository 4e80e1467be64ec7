#pragma once
// The chat's file browser: searching a chat's folder by path, listing one of its folders and
// describing given paths. Nothing outside the chat's root is listed or described.
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

rt::Task<dispatch::CommandReply> search_workspace_files_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> list_workspace_dir_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> stat_workspace_paths_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::workspace
