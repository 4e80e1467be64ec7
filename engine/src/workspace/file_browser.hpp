#pragma once
// The chat's file browser: searching a chat's folder by path, listing one of its folders and
// describing given paths. Nothing outside the chat's root is listed or described.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

struct SearchWorkspaceFilesRequest {
  std::string agent_id;
  std::optional<std::string> query;
  std::optional<std::string> type;
  std::optional<std::string> sort;
  std::optional<int64_t> limit;
  std::optional<int64_t> thread_id;
};
inline constexpr auto search_workspace_files_args = dispatch::arg_fields<SearchWorkspaceFilesRequest>({
    dispatch::arg<&SearchWorkspaceFilesRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&SearchWorkspaceFilesRequest::query>("query"),
    dispatch::arg<&SearchWorkspaceFilesRequest::type>("type"),
    dispatch::arg<&SearchWorkspaceFilesRequest::sort>("sort"),
    dispatch::arg<&SearchWorkspaceFilesRequest::limit>("limit"),
    dispatch::arg<&SearchWorkspaceFilesRequest::thread_id>("thread_id"),
});
rt::Task<dispatch::CommandReply> search_workspace_files_command(dispatch::CommandContext ctx,
                                                                SearchWorkspaceFilesRequest r);

struct ListWorkspaceDirRequest {
  std::string agent_id;
  std::optional<std::string> path;
  std::optional<int64_t> thread_id;
};
inline constexpr auto list_workspace_dir_args = dispatch::arg_fields<ListWorkspaceDirRequest>({
    dispatch::arg<&ListWorkspaceDirRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ListWorkspaceDirRequest::path>("path", dispatch::TextUse::system),
    dispatch::arg<&ListWorkspaceDirRequest::thread_id>("thread_id"),
});
rt::Task<dispatch::CommandReply> list_workspace_dir_command(dispatch::CommandContext ctx, ListWorkspaceDirRequest r);

struct StatWorkspacePathsRequest {
  std::string agent_id;
  std::vector<std::string> paths;
  std::optional<int64_t> thread_id;
};
inline constexpr auto stat_workspace_paths_args = dispatch::arg_fields<StatWorkspacePathsRequest>({
    dispatch::arg<&StatWorkspacePathsRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&StatWorkspacePathsRequest::paths>("paths", dispatch::TextUse::system),
    dispatch::arg<&StatWorkspacePathsRequest::thread_id>("thread_id"),
});
rt::Task<dispatch::CommandReply> stat_workspace_paths_command(dispatch::CommandContext ctx,
                                                              StatWorkspacePathsRequest r);

}  // namespace pellakin::workspace
