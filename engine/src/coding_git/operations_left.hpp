#pragma once
// What git keeps of an operation it stopped in (a merge, a cherry-pick, a revert, a series of
// either, a rebase, a bisect) in a checkout's git folder, and its record of conflict resolutions
// (`rr-cache` of the repository, whose mere presence turns git's reuse of them on). A run can
// leave one, or write one, while the app shows none, and git then steers the user's next Commit
// or merge by it: a merge's head becomes a second parent (the run's history in the user's
// branch), a cherry-pick's refuses a Commit of chosen files, a merge's autostash is put into the
// files right after the Commit, the GitHub sync's undo of a rebase resets the branch to the
// commit the rebase's files name, and a recorded resolution resolves the user's own conflict the
// run's way. After a turn each such name that was not there as the turn began is taken out, one
// chat line for each operation; one that was there before is the user's and stays. The same holds
// in the repositories nested in the folder and those the turn made, and for the commits a run
// lists as shallow (shallow_cuts.hpp); a lock of git's the turn left is told (locks_left.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"

namespace pellakin::coding_git {

struct OperationState {
  std::string git_dir;     // the checkout's own git folder (a worktree's folder for a worktree)
  std::string common_dir;  // the repository's, where `rr-cache` lies: fixed as the turn begins
  std::vector<std::string> names;  // present then, each looked at itself (a link counts as present)
  std::string shallow;             // the repository's list of shallow commits then (shallow_cuts.hpp)
};

// The state present in `git_dir`; `common_dir` empty: the folder its `commondir` names, or itself.
OperationState operation_state_in(const std::string& git_dir, std::string common_dir = {});

// A turn's state as it began, as the engine keeps it on the task's row while the turn runs (a
// turn the engine's stop or crash cuts off is settled from it at the next start): bytes for a
// BLOB, and back (nothing where the bytes are no such record).
std::string operation_state_bytes(const OperationState& state);
std::optional<OperationState> operation_state_of(std::string_view bytes);

// After a turn: each name of that state now that `at_start` lacked is taken out, never through a
// link, a merge's autostash kept in git's stash list as git's own `merge --quit` keeps it (git in
// `folder` with `leading`, or aimed at `nested` from the top `folder`). `where` names the
// repository in the chat's lines (empty: the folder's own). The chat's lines.
rt::Task<std::vector<std::string>> take_out_operations_left(std::string folder, std::vector<std::string> leading,
                                                            OperationState at_start,
                                                            std::optional<NestedCheckout> nested = std::nullopt,
                                                            std::string where = {});

}  // namespace pellakin::coding_git
