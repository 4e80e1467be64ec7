#pragma once
// What git keeps of an operation it stopped in (a merge, a cherry-pick, a revert, a series of
// either, a rebase, a bisect) in a checkout's git folder. A run can leave one, or write one, while
// the app shows none, and git then steers the user's next Commit by it: a merge's head becomes a
// second parent (the run's history in the user's branch), a cherry-pick's refuses a Commit of
// chosen files, a merge's autostash is put into the files right after the Commit, and the
// GitHub sync's undo of a rebase resets the branch to the commit the rebase's files name. After a
// turn each such file or folder that was not there as the turn began is taken out, one chat line
// for each operation; one that was there before is the user's and stays.
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// The names of that state present in the git folder `git_dir` (a worktree's own folder for a
// worktree), each looked at itself (a link counts as present).
std::vector<std::string> operation_state_in(const std::string& git_dir);

// After a turn: each name of that state in `git_dir` now that `at_start` (operation_state_in as
// the turn began) lacked is taken out, never through a link, a merge's autostash kept in git's stash
// list (`folder` and `leading` for that git) as git's own `merge --quit` keeps it. The chat's lines.
rt::Task<std::vector<std::string>> take_out_operations_left(std::string folder, std::vector<std::string> leading,
                                                            std::string git_dir, std::vector<std::string> at_start);

}  // namespace pellakin::coding_git
