#pragma once
// The user's branches and tags that a sandboxed run moved or removed. A run may write refs (its
// commits must move its branch), so it can as well move another branch, delete one (its reflog
// goes with it: the user's commits are then found by object id only) or move a tag, and neither
// the status nor the changes view shows it. Nothing is put back (the run's rebase of another
// branch may be what the user asked for): the chat names each with its old value.
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/stash_list.hpp"
#include "engine/src/coding_git/tracking_refs.hpp"

namespace pellakin::coding_git {

struct BranchesAndTags {
  TrackingRefs refs;  // below `refs/heads/` and `refs/tags/`, valued as TrackingRefs are
  std::string head;   // the branch HEAD named ("refs/heads/main"); empty when detached or unread
  std::vector<std::string> elsewhere;  // the branches the repository's other checkouts have out
  std::optional<StashList> stash;      // the stash list, unread where it is nothing
};

// The branches and tags as a sandboxed turn in `folder` (git with `leading`) begins, read from the
// files of `common_dir` as tracking_refs_at_start reads (no git started), and the branch HEAD of
// the checkout's git folder `git_dir` names. Nothing where they cannot be read so.
rt::Task<std::optional<BranchesAndTags>> branches_and_tags_at_start(std::string folder,
                                                                    std::vector<std::string> leading,
                                                                    std::string git_dir, std::string common_dir);

// The chat's sentence for the refs of `at_start` that `now` holds otherwise or lacks, but those of
// `own` (the run's own branches) that it moved and those of `elsewhere` (the branches other
// checkouts have out: a sibling job's or the user's own work meanwhile); none when there are none.
// A ref the run made is its own work; removing even its own branch is told, since HEAD's name is
// the run's to choose. No command is offered where `commands` is false.
std::optional<std::string> moved_refs_sentence(const TrackingRefs& at_start, const TrackingRefs& now,
                                               const std::vector<std::string>& own,
                                               const std::vector<std::string>& elsewhere = {}, bool commands = true);

// After the turn: the same read again; the branch HEAD named at the start and the one it names now
// are the run's own to move. The chat's sentence, with the stash entries dropped, or none.
rt::Task<std::optional<std::string>> moved_refs_note(std::string git_dir, std::string common_dir,
                                                     BranchesAndTags at_start);

}  // namespace pellakin::coding_git
