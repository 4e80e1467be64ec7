#pragma once
// The index's `skip-worktree` and `assume-unchanged` flags: git's status, diffs and `add -A` pass
// over a flagged file's changes, so a run that flags a file it changed keeps that change out of
// the app's review and the user's own `git status`. A turn's new flags are taken back after it
// and said, one line each.
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

struct FlaggedPath {
  std::string path;
  bool skip_worktree = false;  // else assume-unchanged
};

// The flagged entries of `git ls-files -v -z` output.
std::vector<FlaggedPath> flagged_paths_of(std::string_view ls_files_v);

// The flagged entries of the folder's index; none when git cannot say.
rt::Task<std::vector<FlaggedPath>> flagged_index_paths(std::string folder, std::vector<std::string> leading);

// Clears the flags the index holds now that `at_start` did not, on files the work tree holds (a
// sparse checkout's skip-worktree entry has none), and gives the chat's line for each cleared.
rt::Task<std::vector<std::string>> take_back_new_flags(std::string folder, std::vector<std::string> leading,
                                                       std::vector<FlaggedPath> at_start);

}  // namespace pellakin::coding_git
