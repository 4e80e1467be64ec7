#pragma once
// The chat's git commands that change things: commit, push, fetch, and creating or removing the
// chat's own worktree.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/hook_steps.hpp"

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

struct PushRecord {
  std::string remote;
  std::string branch;
  std::string output;  // standard error then standard output, trimmed, redacted
};
// Pushes the folder's current branch to its remote (the same branch name), under the
// repository's lock; with the repository's hooks when `hooks`.
rt::Task<Result<PushRecord>> push_thread_branch(std::string folder, bool set_upstream, bool hooks,
                                                StepShell shell = {});

rt::Task<dispatch::CommandReply> git_commit_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> git_push_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> git_fetch_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> worktree_create_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> worktree_remove_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::coding_git
