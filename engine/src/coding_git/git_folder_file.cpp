#include "engine/src/coding_git/git_folder_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/core/result.hpp"
#include "base/fs/write_all.hpp"

namespace pellakin::coding_git {

GitFolderFile::~GitFolderFile() {
  if (!path_.empty()) remove_from_git_folder(path_);
}

void remove_from_git_folder(const std::string& path) {
  const std::filesystem::path file(path);
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  ::unlinkat(dir, file.filename().c_str(), 0);
  ::close(dir);
}

Result<void> write_git_folder_file(const std::string& path, std::string_view text, std::string_view what) {
  remove_from_git_folder(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failf("{} could not be written: {}", what, std::strerror(errno));
  const bool written = fs::write_all(fd, text);
  ::close(fd);
  if (!written) return failf("{} could not be written", what);
  return {};
}

}  // namespace pellakin::coding_git
