#include "base/fs/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace pellakin::fs {

std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view relative, const BeneathOptions& options) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t slash = relative.find('/', pos);
    std::string_view part = relative.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "." || part == "..") return std::unexpected(EINVAL);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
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
      if (::mkdirat(dir, name, 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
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

}  // namespace pellakin::fs
