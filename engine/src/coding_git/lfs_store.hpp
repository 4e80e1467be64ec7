#pragma once
// git-lfs's store of a repository a run may write (`<git folder>/lfs`): git-lfs writes each
// object it cleans to `lfs/objects/<aa>/<bb>/<oid>` and reads it from there to smudge or upload,
// following whatever links lie on the way. git-lfs makes no link there itself, so a link is a
// run's: through it the user's git-lfs would write the run's bytes where the run may not, or
// read a file the run's walls hide into the work tree or up to the LFS host.
#include <optional>
#include <string>

#include "base/core/result.hpp"

namespace pellakin::coding_git {

// Who looks into the store for a link: the reader of a repository's filter options, where they
// leave the user's git-lfs on (a link turns git-lfs off), or a press, which refuses on one before
// any git of its starts (check_git_folder), so that a press walks the store once.
enum class LfsStoreLook { reader, press };

// The first link found in the store below `git_folder` (`lfs` itself, its folders, the object
// folders and the objects), as a path from the git folder; none when there is no store or no link.
std::optional<std::string> lfs_store_link(const std::string& git_folder);

// The refusal of a press that would run git-lfs on the store in `git_folder` (its repository's
// common git folder), where a run may write it and a link lies in it.
Result<void> check_lfs_store(const std::string& git_folder);

}  // namespace pellakin::coding_git
