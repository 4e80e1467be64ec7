#pragma once
// What a git folder must look like before the engine's own git works in it. A sandboxed run can
// write most of a repository's git folder; git reads `commondir` in any git folder and takes
// configuration, hooks and refs from the folder it names, and writes FETCH_HEAD, COMMIT_EDITMSG,
// reflogs and the like in place, following links. So the git folder of a work tree is a real
// folder without `commondir`, or a linked worktree's folder (`<repo>/.git/worktrees/<name>`)
// whose `commondir` names that repository's git folder, and nothing git writes in place is a link.
#include <optional>
#include <string>

namespace pellakin::coding_git {

// The git folders found for `folder`: the one git would use and the common one (the same for a
// main work tree). Nothing outside a repository.
struct GitFolders {
  std::string git_dir;
  std::string common_dir;
  std::string top;  // the folder holding the `.git` entry
};

// The sentence why the engine's git must not run in `folder`, or nothing when its git folder is
// sound (or there is no repository: git answers that itself).
std::optional<std::string> tampered_git_folder(const std::string& folder);

// The git folders of `folder`'s repository when they are sound; nothing otherwise.
std::optional<GitFolders> sound_git_folders(const std::string& folder);

}  // namespace pellakin::coding_git
