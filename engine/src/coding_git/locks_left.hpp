#pragma once
// git's locks on what a Commit writes: the index (`index.lock` in the checkout's git folder) and
// the branch HEAD names (its `.lock` in the repository's folder, or `HEAD.lock` on a detached
// HEAD). git takes a lock by the file's mere presence, so one a run leaves (or its git, killed
// amid a write) has git refuse every later commit as though another git were running. The user's
// own git may hold one as the turn ends, so a lock is told, never taken out.
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::coding_git {

// The locks present in the checkout's git folder open at `git_dir` and its repository's at
// `common`, each as "index.lock", "HEAD.lock" or the branch's "refs/heads/<name>.lock"; `head`:
// the first line of the checkout's HEAD, trimmed.
std::vector<std::string> locks_present(int git_dir, int common, std::string_view head);

// After a turn: a chat line for each lock present now that `at_start` lacks, with its path under
// `git_dir_path` or `common_path`; `where` names the repository (empty: the folder's own).
std::vector<std::string> locks_left_lines(int git_dir, int common, const std::vector<std::string>& at_start,
                                          const std::string& git_dir_path, const std::string& common_path,
                                          std::string_view head, std::string_view where);

}  // namespace pellakin::coding_git
