#include "desktop/src/store/folder_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pellakin::desktop {

Result<FolderLock::Outcome> FolderLock::take(const std::filesystem::path& folder, FolderLock& into) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failf("cannot open {}: {}", folder.string(), std::strerror(errno));
  // flock, not fcntl: the lock belongs to this descriptor, so no other open of the folder in this
  // process lets it go, and a child started with exec does not keep it (close-on-exec).
  if (!flock_waiting(fd.get(), LOCK_EX | LOCK_NB)) {
    if (errno == EWOULDBLOCK) return Outcome::busy;
    return failf("cannot lock {}: {}", folder.string(), std::strerror(errno));
  }
  into.fd_ = std::move(fd);
  return Outcome::held;
}

std::string already_running_sentence(const std::filesystem::path& folder) {
  return fmt::format("Corvessa is already running for {} in another session, so this copy ends without changing it.",
                     folder.string());
}

}  // namespace pellakin::desktop
