#pragma once
// Safe git and folder names made from what users and agents type, and the checks of names
// they give.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// Whether `text` is a whole object name as git writes it (40 or 64 lower-case hex digits).
bool full_object_id(std::string_view text);

// The start of the plain file `name` in the folder `dir` as git's own files are read: never
// through a link, never waiting on a pipe or device put in its place. At most `most` + 1 bytes,
// so that a caller sees a file longer than it reads; nothing where it is no plain file.
std::optional<std::string> git_file_start(int dir, std::string_view name, std::size_t most);

// The name itself, or "Invalid branch or ref name". Not trimmed.
Result<std::string> valid_git_ref(std::string_view text);

// A branch name from outside: valid_git_ref, then git's own rule (`check-ref-format
// --branch`), so that what reaches git as a ref is always one git accepts as such.
rt::Task<Result<std::string>> checked_branch_name(std::string folder, std::string name);

// The canonical top folder of `folder`'s repository, or the error text.
rt::Task<Result<std::string>> git_rev_parse(std::string folder, std::vector<std::string> leading);

// Whether refs/heads/<branch> exists.
rt::Task<bool> branch_exists(std::string folder, std::vector<std::string> leading, std::string branch);

// The readable part of a generated branch name: lower-case ASCII letters and digits, single
// dashes between runs, at most 30 bytes, "work" when nothing is left.
std::string branch_slug(std::string_view text);

// prefix + slug + "-" + 4 random hex digits, not an existing branch; "No free branch name"
// after 100 tries.
rt::Task<Result<std::string>> choose_branch_name(std::string folder, std::vector<std::string> leading,
                                                 std::string prefix, std::string text);

// A folder name for a repository: ASCII letters, digits, ".", "_" and "-" kept, everything else
// "-", leading dots removed, "repo" when nothing is left.
std::string worktree_slug(std::string_view text);

// The branch with "/" as "-"; longer than 40 characters it becomes its first 23 characters
// and 16 hex digits of the branch's SHA-256.
std::string worktree_folder_name(std::string_view branch);

// repository/name, or the first of name-2 ... name-49 that does not exist yet.
Result<std::string> free_worktree_path(const std::string& repository, const std::string& name);

}  // namespace pellakin::coding_git
