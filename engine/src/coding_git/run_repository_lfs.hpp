#pragma once
// git-lfs in a repository a run made (a folder chosen with none, where the run ran `git init`):
// every filter of the engine's own git is off there, since the run's configuration steers them,
// yet the run's own commits store git-lfs's pointers. So the Commit has the user's git-lfs clean
// what it records as a run's step (inside the runs' walls, the user's filter commands named on
// the command line, the repository's left out), and commits that without reading the files again.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/git_folder_file.hpp"

namespace pellakin::coding_git {

// From `git config -z --show-scope --get-regexp` output: `-c` options setting every command of
// the `lfs` filter driver to the user's own (a scope the repository cannot write) or to none, so
// no command the repository names runs. Empty where the user defines no clean or process command.
std::vector<std::string> users_lfs_filter_options(std::string_view z_output);

// The user's git-lfs filter options for a Commit in `top` where the repository is a run's (no
// checkout recorded as the user's, inside a sandboxed run's walls), its top's attributes name
// `filter=lfs` and git-lfs is installed; nothing elsewhere.
rt::Task<std::optional<std::vector<std::string>>> run_repository_lfs_filter(std::string top);

// The staged changes among `paths` (every one when none) cleaned again with `filter` by git as a
// run's step, so the index holds what git-lfs makes of them.
rt::Task<Result<void>> clean_staged_in_run_step(std::string top, std::vector<std::string> leading,
                                                std::vector<std::string> filter,
                                                std::optional<std::vector<std::string>> paths);

// An index file of HEAD with the paths of `pathspecs` as the repository's index stages them: a
// commit of those paths alone that reads no file (git's `--only` hashes them again, with every
// filter of ours off). The file goes with the value.
using SelectionIndex = GitFolderFile;
rt::Task<Result<SelectionIndex>> selection_index(std::string top, std::vector<std::string> leading,
                                                 std::vector<std::string> pathspecs);

}  // namespace pellakin::coding_git
