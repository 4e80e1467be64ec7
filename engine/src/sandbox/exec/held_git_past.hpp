#pragma once
// The user's other checkouts keep their past in the shared git folder under names the walls hold
// (their HEAD's and branch's logs, their branch's loose ref). A run's everyday upkeep there
// (`git gc` in a worktree: `reflog expire --all`, `pack-refs --all --prune`) rewrites or removes
// them as git's own housekeeping, which changes nothing the user's git reads: such a call is
// answered as done while the held file stays as it is. A real change (an entry appended, a branch
// deleted or moved) stays refused.
#include <string_view>

namespace pellakin::sandbox_exec {

// Whether the rename of `from_name` in `from_folder` onto `to_name` in `to_folder` (at `to_path`)
// is git committing a rewritten reflog: its lock file "<log>.lock", a regular file, moved onto a
// log ("logs/HEAD" or "logs/refs/...") of a git folder, in the same folder.
bool rewrites_reflog(int from_folder, std::string_view from_name, int to_folder, std::string_view to_name,
                     std::string_view to_path);

// Whether the loose ref `name` in `folder` (at `path`, "<git folder>/refs/...") names exactly the
// commit that git folder's "packed-refs" holds for it: its removal then changes nothing git reads
// of the ref, and with the loose one kept git reads the same.
bool loose_ref_also_packed(int folder, std::string_view name, std::string_view path);

}  // namespace pellakin::sandbox_exec
