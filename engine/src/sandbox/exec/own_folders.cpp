#include "engine/src/sandbox/exec/own_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <linux/openat2.h>

#include <cerrno>

#include "base/fs/fd.hpp"
#include "engine/src/sandbox/exec/upper_folders.hpp"

namespace pellakin::sandbox_exec {

namespace {

// The folder at `below` in the upper `upper`, through real folders of it only, or -errno.
int open_in_upper(int upper, const std::string& below) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, upper, below.c_str(), &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

}  // namespace

bool own_folder_there(const OwnFolderPlace& place) {
  if (place.upper < 0 || place.below_layer.empty()) return false;
  std::vector<int> uppers{place.upper};
  uppers.insert(uppers.end(), place.lower_uppers.begin(), place.lower_uppers.end());
  // A start beside another that wrote below the folder copied it up into its own upper, unmarked
  // (the overlay keeps its marks to itself): the overlay still looks no further down than the
  // marked one below.
  for (int upper : uppers) {
    const int fd = open_in_upper(upper, place.below_layer);
    if (fd == -ENOENT) continue;
    if (fd < 0) return false;  // a whiteout, a file or a link in the way: not the walls' folder
    if (UniqueFd folder(fd); opaque(folder.get())) return true;
  }
  return false;
}

bool make_own_folder_there(const OwnFolderPlace& place) {
  if (place.upper < 0 || !place.mark || place.below_layer.empty()) return false;
  const int fd = open_in_upper(place.upper, place.below_layer);
  if (fd < 0) return false;
  UniqueFd folder(fd);
  return ::fsetxattr(folder.get(), place.mark, "y", 1, 0) == 0;
}

}  // namespace pellakin::sandbox_exec
