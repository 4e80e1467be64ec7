#include "engine/src/coding_git/lfs_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "engine/src/coding_git/git_config_pins.hpp"

namespace pellakin::coding_git {

namespace {

// More entries than a store ever holds: the walk ends there rather than run unbounded.
constexpr std::size_t kMostEntries = 2'000'000;

struct Walk {
  std::size_t seen = 0;
  std::optional<std::string> link;
};

// The entries of the folder `fd` (taken over), depth levels down, for the first link; `shown` is
// the folder's path from the git folder.
void walk(int fd, const std::string& shown, int depth, Walk& w) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (!w.link && w.seen < kMostEntries) {
    struct dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++w.seen;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    const std::string path = shown + "/" + std::string(name);
    if (type == DT_LNK) {
      w.link = path;
      break;
    }
    if (type != DT_DIR || depth == 0) continue;
    int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) walk(sub, path, depth - 1, w);
  }
  ::closedir(dir);
}

}  // namespace

std::optional<std::string> lfs_store_link(const std::string& git_folder) {
  const std::string store = (std::filesystem::path(git_folder) / "lfs").string();
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return std::string("lfs");
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  int fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // `objects/<aa>/<bb>/<oid>` is three levels below the store's own folders.
  Walk w;
  walk(fd, "lfs", 4, w);
  return w.link;
}

Result<void> check_lfs_store(const std::string& git_folder) {
  if (!run_may_change(git_folder)) return {};
  auto link = lfs_store_link(git_folder);
  if (!link) return {};
  return failf("git-lfs's store in {} holds a link, {}, which git-lfs never makes and a run may have: git-lfs would "
               "write or read through it, so nothing was done. Remove the link and try again",
               git_folder, *link);
}

}  // namespace pellakin::coding_git
