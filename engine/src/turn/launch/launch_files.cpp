#include "engine/src/turn/launch/launch_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"

namespace pellakin::turn {
namespace {

bool owned_private(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

}  // namespace

std::filesystem::path launch_folder(const std::filesystem::path& data_dir) { return data_dir / "launch"; }

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && owned_private(st);
}

bool is_private_file_with(const std::filesystem::path& file, std::string_view content) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_private(st)) return false;
  if (static_cast<std::size_t>(st.st_size) != content.size()) return false;
  std::string have(content.size(), '\0');
  std::size_t got = 0;
  while (got < have.size()) {
    ssize_t n = ::read(fd.get(), have.data() + got, have.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return have == content;
}

std::optional<std::filesystem::path> write_launch_file(const std::filesystem::path& data_dir, const std::string& name,
                                                       std::string_view content) {
  auto folder = launch_folder(data_dir);
  auto file = folder / name;
  if (is_private_folder(folder) && is_private_file_with(file, content)) return file;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Only a folder of our own may be tightened; a link or a stranger's folder is never used.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  if (!is_private_folder(folder)) return std::nullopt;
  // A writer racing us writes the same text; whoever renames last, the check below decides.
  (void)fs::write_file_atomic(file, content, 0600);
  if (!is_private_file_with(file, content)) return std::nullopt;
  return file;
}

}  // namespace pellakin::turn
