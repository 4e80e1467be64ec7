#pragma once
// The chat's git commands that change things: commit, push, fetch, and creating or removing the
// chat's own worktree.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/hook_steps.hpp"
#include "engine/src/coding_git/worktree_prepare.hpp"

namespace pellakin::coding_git {

struct CommitMessage {
  std::string subject;              // the lines before the first blank one, trimmed, joined by spaces
  std::optional<std::string> body;  // the rest, trimmed; none when empty
  bool operator==(const CommitMessage&) const = default;
};
// The message as given; "Commit message must not be blank".
Result<CommitMessage> split_commit_message(std::string_view message);

// ":(top,literal)<path>" for each path.
std::vector<std::string> literal_pathspecs(const std::vector<std::string>& paths);

// A push the remote refused because it has commits the local branch lacks.
bool is_non_fast_forward(std::string_view text);

// A Commit made: the new HEAD.
struct Committed {
  std::string sha;
  std::string subject;                    // as git stored it
  std::vector<std::string> new_gitlinks;  // nested repositories' commits recorded in place of files
  HookNotice hook_notice;                 // what the walls refused the post-commit hook, ended of the hooks
  std::optional<std::string> hooks_changed;  // what the hooks changed of what was pressed
};

// The Commit's git work in `folder` (`leading`: check_git_folder's for a press, which looked into
// git-lfs's store): its changes, or `paths` of them only, staged and committed under the
// repository's lock, `amend` rewriting the last commit; the repository's hooks run through `shell`
// when `hooks`. A refused or failed commit leaves the index as it was. `common_dir` and `top`: the
// common git folder and the work tree's top the press's check named (check_press_folder), else
// asked here.
rt::Task<Result<Committed>> commit_changes(std::string folder, const std::vector<std::string>& leading,
                                           const CommitMessage& message,
                                           const std::optional<std::vector<std::string>>& paths, bool amend, bool hooks,
                                           StepShell shell = {}, std::string common_dir = {}, std::string top = {});

struct PushRecord {
  std::string remote;
  std::string branch;
  std::string output;  // standard error then standard output, trimmed, redacted
  // Where the pre-push hook moved the branch after it was told what goes up: what stays local;
  // what it left running, ended with its walls.
  std::optional<std::string> notice;
};
// Pushes the folder's current branch to its remote (the same branch name), under the
// repository's lock; with the repository's hooks when `hooks`.
rt::Task<Result<PushRecord>> push_thread_branch(std::string folder, bool set_upstream, bool hooks,
                                                StepShell shell = {});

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
