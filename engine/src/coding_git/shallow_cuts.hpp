#pragma once
// git's list of the commits whose parents a shallow clone lacks (`shallow`, in the repository's
// folder): git takes each commit listed there as having none. A run can list a commit of the
// user's whole history: the log then ends at it, the status counts the branch behind its
// upstream, and every Push is refused as though the remote had commits the user lacks. After a
// turn each commit the list names that it did not name as the turn began, and whose parents the
// repository holds (what a fetch of the run's cut off stays listed), is taken off the list, one
// chat line; the file goes once nothing is left of it.
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"

namespace pellakin::coding_git {

// The list's text in the repository's folder open at `common` (empty when there is none).
std::string shallow_list_at(int common);

// After a turn, in the repository's folder open at `common` (git in `folder` with `leading`, or
// aimed at `nested` from the top `folder`), given the list's text as the turn began: the chat's
// line, or none. `where` names the repository in it (empty: the folder's own).
rt::Task<std::vector<std::string>> take_out_shallow_cuts(std::string folder, std::vector<std::string> leading,
                                                         UniqueFd common, std::string at_start,
                                                         std::optional<NestedCheckout> nested, std::string where);

}  // namespace pellakin::coding_git
