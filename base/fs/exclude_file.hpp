#pragma once
// The one writer of a repository's info/exclude: every block and line the engine keeps there
// (the walls' placeholders, the skill copies, the repository map's folder, a first commit's
// secret files) is changed through it, under the file's lock, from the file read whole. The git
// folder is one a run may write, so the file is opened beneath it, never through a link.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pellakin::fs {

// Larger than this the file is left as it is (EFBIG): it is read whole or not changed at all.
inline constexpr std::size_t kMostExcludeFileBytes = std::size_t{64} << 20;

// The file's whole new text, given its whole text now (empty where there is none yet).
using ExcludeChange = std::function<std::string(std::string_view current)>;

// Rewrites `info/exclude` beneath `git_folder` to what `change` answers. A missing file is made
// (with its `info` folder, modes `file_mode` and `folder_mode` as they stand, for the git
// folder's owner when we are root) only where `change` wants text in it. 0, or the errno value:
// ELOOP for a link in the way, EFBIG for a file too large to read whole; nothing is written then.
int rewrite_exclude_file(const std::string& git_folder, const ExcludeChange& change, mode_t file_mode,
                         mode_t folder_mode);

// The sentence for such an error, naming the file.
std::string exclude_file_error(const std::string& git_folder, int err);

}  // namespace pellakin::fs
