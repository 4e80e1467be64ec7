#pragma once
// A file that becomes an object of the user's git folder (the one a worktree shares) must be the
// object its name says: git reads a loose object, and git-lfs a stored one, by its name alone
// (git-lfs checking only its size), so a run that planted its own bytes under the name of an
// object the store lacks (a partial clone's blob, an lfs object never fetched) would have the
// user's next checkout outside every root write them.
#include <string_view>

namespace pellakin::sandbox_exec {

enum class ObjectStore { loose, lfs };

// A copy of the regular file `source` as a new unnamed file in `folder` (where it is to take its
// name), checked on the way: for a loose object, the SHA-1 (40 digits) or SHA-256 (64) of its whole
// zlib stream inflated, for a git-lfs object the SHA-256 of its bytes, must be `id`. The copy is
// what gets the name, so nothing a run still holds open of its own file can change the object
// afterwards. Its descriptor, -EPERM where the file is not that object, or -errno.
int checked_object_copy(int source, int folder, std::string_view id, ObjectStore store);

}  // namespace pellakin::sandbox_exec
