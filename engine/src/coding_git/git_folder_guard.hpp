#pragma once
// What stays of the look at a git folder before the engine's git works in a folder that has no
// record and that no sandboxed run may write (elsewhere the record or the run's walls hold):
// git takes configuration, hooks and refs from the folder a `commondir` names, and git itself
// writes one only into a linked worktree's git folder (`<repository>/.git/worktrees/<name>`),
// naming that repository's. A `.git` link or a gitfile naming a git folder elsewhere is the
// user's layout and is taken as it is.
#include <optional>
#include <string>

namespace pellakin::coding_git {

// The sentence why the engine's git must not run in `folder`: its git folder's `commondir`
// names another folder than the repository holding that git folder (a main git folder's own
// `commondir` may name itself). Nothing otherwise, also outside a repository (git answers that).
std::optional<std::string> foreign_common_folder(const std::string& folder);

}  // namespace pellakin::coding_git
