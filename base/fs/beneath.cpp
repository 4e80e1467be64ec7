#include "base/fs/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace pellakin::fs {

namespace {

std::vector<std::string> beneath_parts(std::string_view relative, int& error) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t slash = relative.find('/', pos);
    std::string_view part = relative.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "." || part == "..") error = EINVAL;
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// The last component opened with O_CREAT, telling whether this call made it: without O_EXCL an
// open cannot say, so it is tried without creating first and made exclusively when missing.
std::expected<UniqueFd, int> open_or_make(int dir, const char* name, int flags, mode_t mode, bool& made) {
  made = false;
  if (flags & O_EXCL) {
    UniqueFd file(::openat(dir, name, flags, mode));
    if (!file) return std::unexpected(errno);
    made = true;
    return file;
  }
  for (int tries = 0; tries < 8; ++tries) {
    UniqueFd found(::openat(dir, name, flags & ~O_CREAT));
    if (found) return found;
    if (errno != ENOENT) return std::unexpected(errno);
    UniqueFd fresh(::openat(dir, name, flags | O_EXCL, mode));
    if (fresh) {
      made = true;
      return fresh;
    }
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EAGAIN);
}

}  // namespace

std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view relative, const BeneathOptions& options) {
  int bad = 0;
  std::vector<std::string> parts = beneath_parts(relative, bad);
  if (bad) return std::unexpected(bad);
  constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (parts.empty()) {
    UniqueFd again(::openat(folder_fd, ".", folder_flags));
    if (!again) return std::unexpected(errno);
    return again;
  }
  UniqueFd held;
  int dir = folder_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    int fd = ::openat(dir, name, folder_flags);
    bool made = false;
    if (fd < 0 && errno == ENOENT && options.create_folders) {
      made = ::mkdirat(dir, name, options.folder_mode) == 0;
      if (!made && errno != EEXIST) return std::unexpected(errno);
      fd = ::openat(dir, name, folder_flags);
    }
    if (fd < 0) return std::unexpected(errno);
    held = UniqueFd(fd);
    dir = held.get();
    if (made && options.exact_modes && ::fchmod(dir, options.folder_mode) != 0) return std::unexpected(errno);
  }
  const int flags = options.flags | O_NOFOLLOW | O_CLOEXEC;
  if (!options.exact_modes || !(flags & O_CREAT)) {
    UniqueFd file(::openat(dir, parts.back().c_str(), flags, options.mode));
    if (!file) return std::unexpected(errno);
    return file;
  }
  bool made = false;
  auto file = open_or_make(dir, parts.back().c_str(), flags, options.mode, made);
  if (file && made && ::fchmod(file->get(), options.mode) != 0) return std::unexpected(errno);
  return file;
}


std::expected<UniqueFd, int> open_folder_beneath(int folder_fd, std::string_view relative, bool create, mode_t mode,
                                                 bool exact) {
  int bad = 0;
  std::vector<std::string> parts = beneath_parts(relative, bad);
  if (bad) return std::unexpected(bad);
  constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd held(::openat(folder_fd, ".", folder_flags));
  if (!held) return std::unexpected(errno);
  for (const auto& part : parts) {
    int fd = ::openat(held.get(), part.c_str(), folder_flags);
    bool made = false;
    if (fd < 0 && errno == ENOENT && create) {
      made = ::mkdirat(held.get(), part.c_str(), mode) == 0;
      if (!made && errno != EEXIST) return std::unexpected(errno);
      fd = ::openat(held.get(), part.c_str(), folder_flags);
    }
    if (fd < 0) {
      int err = errno;
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) && ::fstatat(held.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      return std::unexpected(err);
    }
    held = UniqueFd(fd);
    if (made && exact && ::fchmod(held.get(), mode) != 0) return std::unexpected(errno);
  }
  return held;
}

int remove_tree_beneath(int folder_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(folder_fd, name.c_str(), 0) == 0 ? 0 : errno;
  int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int first = 0;
  for (const auto& n : names) {
    int err = remove_tree_beneath(::dirfd(listing), n);
    if (err && !first) first = err;
  }
  ::closedir(listing);
  if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0 && !first) first = errno;
  return first;
}

std::expected<UniqueFd, int> open_below_path(const std::string& folder, std::string_view relative,
                                             const BeneathOptions& options) {
  UniqueFd base(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!base) return std::unexpected(errno == ENOTDIR ? ELOOP : errno);
  return open_beneath(base.get(), relative, options);
}

int append_below_path(const std::string& folder, std::string_view relative, std::string_view bytes, mode_t mode,
                      mode_t folder_mode, bool exact_modes) {
  BeneathOptions options{.flags = O_WRONLY | O_APPEND | O_CREAT,
                         .mode = mode,
                         .create_folders = true,
                         .folder_mode = folder_mode,
                         .exact_modes = exact_modes};
  auto fd = open_below_path(folder, relative, options);
  if (!fd) return fd.error();
  // Under the file's lock: a writer that reads, changes and rewrites the file under it loses no
  // append made meanwhile.
  if (::flock(fd->get(), LOCK_EX) != 0) return errno;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd->get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace pellakin::fs
