#pragma once
// The Commit's git work: the chat's changes, or chosen paths of them, staged and committed with the
// repository's hooks, and what the hooks changed of it told.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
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

}  // namespace pellakin::coding_git
