#include "base/fs/exclude_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/beneath.hpp"
#include "base/fs/files.hpp"

namespace pellakin::fs {

namespace {

// The whole file from its start, or the errno value.
int read_whole(int fd, std::string& out) {
  char chunk[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(chunk, static_cast<std::size_t>(n));
    at += n;
    if (out.size() > kMostExcludeFileBytes) return EFBIG;
  }
}

int write_whole_at(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return 0;
}

}  // namespace

int rewrite_exclude_file(const std::string& git_folder, const ExcludeChange& change, mode_t file_mode,
                         mode_t folder_mode) {
  struct stat owner {};
  if (::stat(git_folder.c_str(), &owner) != 0) return errno;
  struct stat st {};
  const bool had_info = ::fstatat(AT_FDCWD, (git_folder + "/info").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Opened first without making anything: a repository no writer wants lines in gets no file.
  auto fd = open_below_path(git_folder, "info/exclude", {.flags = O_RDWR | O_NONBLOCK});
  if (!fd && fd.error() != ENOENT) return fd.error();
  if (!fd) {
    if (change("").empty()) return 0;
    fd = open_below_path(git_folder, "info/exclude",
                         {.flags = O_RDWR | O_CREAT | O_NONBLOCK, .mode = file_mode, .create_folders = true,
                          .folder_mode = folder_mode, .exact_modes = true});
    if (!fd) return fd.error();
    // Made for the repository's owner, as the owner's git would make it.
    if (::geteuid() == 0 && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != owner.st_uid) {
      (void)::fchown(fd->get(), owner.st_uid, owner.st_gid);
      if (!had_info)
        if (auto made = open_below_path(git_folder, "info", {.flags = O_RDONLY | O_DIRECTORY}))
          (void)::fchown(made->get(), owner.st_uid, owner.st_gid);
    }
  }
  if (::fstat(fd->get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (::flock(fd->get(), LOCK_EX) != 0) return errno;
  std::string current;
  if (int err = read_whole(fd->get(), current)) return err;
  const std::string wanted = change(current);
  if (wanted == current) return 0;
  // Lines added at the end are only appended; a changed text is written over the old one before
  // the rest is cut, so no moment holds less than both.
  const std::size_t same = wanted.starts_with(current) ? current.size() : 0;
  if (int err = write_whole_at(fd->get(), std::string_view(wanted).substr(same), static_cast<off_t>(same))) return err;
  if (wanted.size() < current.size() && ::ftruncate(fd->get(), static_cast<off_t>(wanted.size())) != 0) return errno;
  return 0;
}

std::string exclude_file_error(const std::string& git_folder, int err) {
  const std::string file = git_folder + "/info/exclude";
  if (err == EFBIG)
    return file + " is larger than " + std::to_string(kMostExcludeFileBytes >> 20) +
           " MiB, so it was left as it is and the engine's lines were not written";
  if (err == ELOOP) return file + " lies behind a link, so the engine did not write it";
  return file + " could not be written: " + errno_text(err);
}

}  // namespace pellakin::fs
