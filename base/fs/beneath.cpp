#include "base/fs/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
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
    if (fd < 0 && errno == ENOENT && options.create_folders) {
      if (::mkdirat(dir, name, options.folder_mode) != 0 && errno != EEXIST) return std::unexpected(errno);
      fd = ::openat(dir, name, folder_flags);
    }
    if (fd < 0) return std::unexpected(errno);
    held = UniqueFd(fd);
    dir = held.get();
  }
  UniqueFd file(::openat(dir, parts.back().c_str(), options.flags | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!file) return std::unexpected(errno);
  return file;
}


std::expected<UniqueFd, int> open_folder_beneath(int folder_fd, std::string_view relative, bool create, mode_t mode) {
  int bad = 0;
  std::vector<std::string> parts = beneath_parts(relative, bad);
  if (bad) return std::unexpected(bad);
  constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd held(::openat(folder_fd, ".", folder_flags));
  if (!held) return std::unexpected(errno);
  for (const auto& part : parts) {
    int fd = ::openat(held.get(), part.c_str(), folder_flags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(held.get(), part.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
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

int append_below_path(const std::string& folder, std::string_view relative, std::string_view bytes, mode_t mode) {
  BeneathOptions options{.flags = O_WRONLY | O_APPEND | O_CREAT, .mode = mode, .create_folders = true};
  auto fd = open_below_path(folder, relative, options);
  if (!fd) return fd.error();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd->get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace pellakin::fs
