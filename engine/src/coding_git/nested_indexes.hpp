#pragma once
// The nested repositories below a turn's folder whose index a run may write as it may the top's:
// the checkout's nested checkouts (the app's status shows their changes) and every other
// repository with a `.git` folder below the folder (the user's own `git status` there). Around a
// turn each index gets the top's checks: the flags the turn set taken back, and the entries of
// files the turn changed read again (index_flags); a sandboxed turn's replacements are taken back
// too (replace_refs).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/index_flags.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"
#include "engine/src/coding_git/operations_left.hpp"
#include "engine/src/coding_git/tracking_refs.hpp"

namespace pellakin::coding_git {

struct NestedIndex {
  NestedCheckout where;
  std::string entries;  // with their stat data and flags as the turn began
  OperationState operations;  // what git kept of an operation there then (operations_left)
  std::optional<TrackingRefs> replacements;  // its refs below `refs/replace/` then, for a sandboxed turn
};

// As a turn begins: `top_entries` is the checkout's own index_entries (empty outside a work
// tree), `git_folders` the git folders below `folder` where they were searched; `sandboxed` for a
// walled turn.
rt::Task<std::vector<NestedIndex>> nested_indexes_at_start(std::string folder, std::vector<std::string> leading,
                                                           std::string top_entries,
                                                           std::optional<std::vector<std::string>> git_folders,
                                                           bool sandboxed);

// After the turn (which began at `since`, in seconds): the chat's lines for the flags taken back,
// the packs of objects taken out (run_written_packs), the operation state and the replacements
// taken out (a linked `packed-refs` settled within `roots`, the folders the run may write).
rt::Task<std::vector<std::string>> check_nested_indexes(std::string folder, std::vector<NestedIndex> at_start,
                                                        int64_t since, std::vector<std::string> roots);

}  // namespace pellakin::coding_git
