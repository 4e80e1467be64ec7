#pragma once
// Quick-open: the files of a chat's folder that best match what the user typed.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

struct ListWorkspaceFilesRequest {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string query;
  std::optional<uint64_t> limit;
};
inline constexpr auto list_workspace_files_args = dispatch::arg_fields<ListWorkspaceFilesRequest>({
    dispatch::arg<&ListWorkspaceFilesRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ListWorkspaceFilesRequest::thread_id>("thread_id"),
    dispatch::arg<&ListWorkspaceFilesRequest::query>("query"),
    dispatch::arg<&ListWorkspaceFilesRequest::limit>("limit"),
});
rt::Task<dispatch::CommandReply> list_workspace_files_command(dispatch::CommandContext ctx,
                                                              ListWorkspaceFilesRequest r);

}  // namespace pellakin::workspace
