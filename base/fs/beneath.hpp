#pragma once
// Opening a file below a folder without ever leaving it: the path is walked one component at a
// time from the folder's descriptor and no link is followed, so a component swapped for a link
// after a check cannot send the open elsewhere.
#include <sys/types.h>

#include <expected>
#include <string_view>

#include "base/fs/fd.hpp"

namespace pellakin::fs {

struct BeneathOptions {
  int flags = 0;           // for the last component; O_NOFOLLOW and O_CLOEXEC are always added
  mode_t mode = 0;         // when `flags` creates the file
  bool create_folders = false;  // missing folders on the way are made (mode 0755)
};

// `relative` is "/"-separated plain names ("." and ".." refused with EINVAL, empty parts
// skipped); an empty path opens the folder itself again. The error is the errno value: ELOOP
// for a link in the way.
std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view relative, const BeneathOptions& options);

}  // namespace pellakin::fs
