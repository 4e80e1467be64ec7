#include "engine/src/turn/launch/launch_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"

namespace pellakin::turn {
namespace {

bool owned_private(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A launch file as last read whole: while its inode, size and change time stay the same, its
// text does too (any write or mode change moves the change time), so a later launch checks it
// with one lstat instead of reading it back.
struct Checked {
  std::string content;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec changed{};
};

std::mutex& checked_lock() {
  static std::mutex m;
  return m;
}

std::map<std::string, Checked>& checked_files() {
  static std::map<std::string, Checked> files;
  return files;
}

bool still_as_checked(const std::filesystem::path& file, std::string_view content) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_private(st)) return false;
  std::lock_guard lock(checked_lock());
  auto it = checked_files().find(file.string());
  if (it == checked_files().end()) return false;
  const Checked& c = it->second;
  return c.content == content && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         same_time(c.changed, st.st_ctim);
}

// Reads the file back as is_private_file_with does; a match is remembered when the file's change
// time lies before the read began, as every later write then shows a later one (file times come
// from the coarse clock).
bool check_and_remember(const std::filesystem::path& file, std::string_view content) {
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &began);
  struct stat st {};
  if (!is_private_file_with(file, content, &st)) return false;
  if (before(st.st_ctim, began)) {
    std::lock_guard lock(checked_lock());
    checked_files()[file.string()] = Checked{std::string(content), st.st_dev, st.st_ino, st.st_size, st.st_ctim};
  }
  return true;
}

}  // namespace

std::filesystem::path launch_folder(const std::filesystem::path& data_dir) { return data_dir / "launch"; }

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && owned_private(st);
}

bool is_private_file_with(const std::filesystem::path& file, std::string_view content, struct stat* seen) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat local {};
  struct stat& st = seen ? *seen : local;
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
  if (is_private_folder(folder) && (still_as_checked(file, content) || check_and_remember(file, content))) return file;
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
  if (!check_and_remember(file, content)) return std::nullopt;
  return file;
}

}  // namespace pellakin::turn
