#include "engine/src/sandbox/exec/own_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <linux/openat2.h>

#include <cerrno>
#include <string_view>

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

// The record's file in the layer's folder.
constexpr const char* kRecordName = "stand-ins";

// What is at a recorded name once it was looked at.
enum class Left {
  none,      // nothing, or the walls' entry taken away
  runs_own,  // what the run made there itself: no entry of the walls' any more
  walls,     // the walls' entry, which could not be taken away
};

// Takes away the walls' entry named `last` in the upper's folder `at`.
Left take_away_entry(int at, const std::string& last) {
  struct stat st {};
  if (::fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Left::none : Left::walls;
  const unsigned mode = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) {
    if (mode != 0400 || st.st_size != 0 || st.st_nlink != 1) return Left::runs_own;
    return ::unlinkat(at, last.c_str(), 0) == 0 || errno == ENOENT ? Left::none : Left::walls;
  }
  if (!S_ISDIR(st.st_mode)) return Left::runs_own;
  if (mode == 0) {
    if (::unlinkat(at, last.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Left::none;
    return errno == ENOTEMPTY ? Left::runs_own : Left::walls;
  }
  UniqueFd folder(::openat(at, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno == ENOENT ? Left::none : Left::walls;
  if (!opaque(folder.get())) return Left::runs_own;  // made anew by the run
  // The trusted mark is no user namespace's to touch, there or not: what counts is that none holds.
  for (const char* mark : {"user.overlay.opaque", "trusted.overlay.opaque"}) (void)::fremovexattr(folder.get(), mark);
  if (opaque(folder.get())) return Left::walls;
  // What the run wrote in it stays, now over the host's folder.
  (void)::unlinkat(at, last.c_str(), AT_REMOVEDIR);
  return Left::none;
}

}  // namespace

StandInRecord::StandInRecord(int tree)
    : tree_(tree), fd_(::openat(tree, kRecordName, O_RDWR | O_NOFOLLOW | O_CLOEXEC)) {
  held_ = fd_ && flock_waiting(fd_.get(), LOCK_EX);
  if (fd_ && !held_) fd_.reset();
}

void StandInRecord::let_go() {
  if (held_) (void)flock_waiting(fd_.get(), LOCK_UN);
  held_ = false;
}

// Each name ends with a NUL: a name may hold any other byte.
std::set<std::string> StandInRecord::read_locked() const {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  std::set<std::string> out;
  for (std::size_t from = 0, end; (end = text.find('\0', from)) != std::string::npos; from = end + 1)
    if (end > from) out.emplace(text, from, end - from);
  return out;
}

void StandInRecord::note(const std::string& below) {
  if (below.empty() || noted_.contains(below)) return;
  // Made with the layer's first stand-in: most layers never hold one.
  if (!fd_ && tree_ >= 0) fd_.reset(::openat(tree_, kRecordName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_) return;
  if (!flock_waiting(fd_.get(), LOCK_EX)) return;
  // A start beside the one holding the layer's upper names it again though the record has it:
  // its entry lies in its own upper, which the record must still name once that one took the
  // name out. The next start that holds the upper writes each name once.
  std::string line = below;
  line.push_back('\0');
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0 && ::pwrite(fd_.get(), line.data(), line.size(), st.st_size) == static_cast<ssize_t>(line.size()))
    noted_.insert(below);
  (void)flock_waiting(fd_.get(), LOCK_UN);
}

void StandInRecord::take_away_unkept(int upper, const std::function<bool(const std::string&)>& kept) {
  if (!held_ || upper < 0) return;
  const std::set<std::string> recorded = read_locked();
  std::set<std::string> left;
  for (const auto& below : recorded) {
    if (kept(below)) {
      left.insert(below);
      continue;
    }
    // Once the walls' entry is gone, or the run's own stands there, the name leaves the record:
    // what a later run makes at it (a folder it made anew in place of the host's) is its own.
    const auto slash = below.rfind('/');
    UniqueFd folder(slash == std::string::npos ? ::dup(upper) : open_in_upper(upper, below.substr(0, slash)));
    // A file, a link or a removal's mark in place of a folder above it is the run's own.
    if (folder.get() == -ENOENT || folder.get() == -ENOTDIR || folder.get() == -ELOOP || folder.get() == -EXDEV) continue;
    if (folder.get() < 0 || take_away_entry(folder.get(), below.substr(slash + 1)) == Left::walls) left.insert(below);
  }
  std::string text;
  for (const auto& below : left) text.append(below).push_back('\0');
  // Rewritten where a name left or starts beside named some twice.
  struct stat st {};
  if ((left != recorded || (::fstat(fd_.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) != text.size())) &&
      ::ftruncate(fd_.get(), 0) == 0)
    (void)!::pwrite(fd_.get(), text.data(), text.size(), 0);
  // This start holds the upper: its own stand-ins are named once, and no other takes them out.
  noted_ = std::move(left);
}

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
