#include "desktop/src/store/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pellakin::desktop {

Result<FolderLock::Outcome> FolderLock::take(const std::filesystem::path& folder, FolderLock& into) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failf("cannot open {}: {}", folder.string(), std::strerror(errno));
  // flock, not fcntl: the lock belongs to this descriptor, so no other open of the folder in this
  // process lets it go, and a child started with exec does not keep it (close-on-exec).
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Outcome::busy;
    return failf("cannot lock {}: {}", folder.string(), std::strerror(err));
  }
  into = FolderLock();
  into.fd_ = fd;
  return Outcome::held;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::string already_running_sentence(const std::filesystem::path& folder) {
  return fmt::format("Corvessa is already running for {} in another session, so this copy ends without changing it.",
                     folder.string());
}

}  // namespace pellakin::desktop
