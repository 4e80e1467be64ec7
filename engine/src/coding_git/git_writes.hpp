#pragma once
// The chat's git commands that change things: commit, push, fetch, and creating or removing the
// chat's own worktree.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/worktree_prepare.hpp"

namespace pellakin::coding_git {

// A commit of the chat's changes, or of `paths` of them only; `amend` rewrites the last commit.
struct GitCommitRequest : dispatch::AgentThreadRequest {
  std::string message;
  std::optional<std::vector<std::string>> paths;
  bool amend = false;
};
inline constexpr auto git_commit_args = dispatch::arg_fields<GitCommitRequest>({
    dispatch::arg<&GitCommitRequest::agent_id, GitCommitRequest>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&GitCommitRequest::thread_id, GitCommitRequest>("thread_id"),
    dispatch::arg<&GitCommitRequest::message>("message", dispatch::TextUse::system),
    dispatch::arg<&GitCommitRequest::paths>("paths", dispatch::TextUse::system),
    dispatch::arg<&GitCommitRequest::amend>("amend", dispatch::ArgNeed::optional),
});
rt::Task<dispatch::CommandReply> git_commit_command(dispatch::CommandContext ctx, GitCommitRequest r);

struct GitPushRequest : dispatch::AgentThreadRequest {
  bool set_upstream = false;
};
inline constexpr auto git_push_args = dispatch::arg_fields<GitPushRequest>({
    dispatch::arg<&GitPushRequest::agent_id, GitPushRequest>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&GitPushRequest::thread_id, GitPushRequest>("thread_id"),
    dispatch::arg<&GitPushRequest::set_upstream>("set_upstream", dispatch::ArgNeed::optional),
});
rt::Task<dispatch::CommandReply> git_push_command(dispatch::CommandContext ctx, GitPushRequest r);

rt::Task<dispatch::CommandReply> git_fetch_command(dispatch::CommandContext ctx, dispatch::AgentThreadRequest r);

// The thread's own worktree, from `base_ref` and on `branch` when they are given.
inline constexpr auto worktree_create_args = dispatch::arg_fields<WorktreeRequest>({
    dispatch::arg<&WorktreeRequest::thread_id>("thread_id"),
    dispatch::arg<&WorktreeRequest::base_ref>("base_ref", dispatch::TextUse::argument),
    dispatch::arg<&WorktreeRequest::branch>("branch", dispatch::TextUse::argument),
});
rt::Task<dispatch::CommandReply> worktree_create_command(dispatch::CommandContext ctx, WorktreeRequest r);

struct WorktreeRemoveRequest {
  int64_t thread_id = 0;
  bool force = false;
};
inline constexpr auto worktree_remove_args = dispatch::arg_fields<WorktreeRemoveRequest>({
    dispatch::arg<&WorktreeRemoveRequest::thread_id>("thread_id"),
    dispatch::arg<&WorktreeRemoveRequest::force>("force", dispatch::ArgNeed::optional),
});
rt::Task<dispatch::CommandReply> worktree_remove_command(dispatch::CommandContext ctx, WorktreeRemoveRequest r);

}  // namespace pellakin::coding_git
