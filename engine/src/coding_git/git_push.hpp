#pragma once
// The Push's git work: the folder's branch pushed to its remote, its pre-push hook and git-lfs's
// upload around the transfer.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/hook_steps.hpp"

namespace pellakin::coding_git {

// A push the remote refused because it has commits the local branch lacks.
bool is_non_fast_forward(std::string_view text);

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

}  // namespace pellakin::coding_git
