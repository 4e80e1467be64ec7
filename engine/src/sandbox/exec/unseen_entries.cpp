#include "engine/src/sandbox/exec/unseen_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/fs/fd.hpp"
#include "engine/src/sandbox/exec/landlock_rules.hpp"

namespace pellakin::sandbox_exec {

namespace {

struct ShutFolder {
  std::string path;
  UniqueFd folder;
  std::set<std::pair<dev_t, ino_t>> entries;  // as they were at the start
};

struct Shut {
  std::vector<ShutFolder> folders;
  // Each entry that was there, but the shut folders and those above them: the program reads
  // beneath these alone.
  std::vector<std::string> readable;
};

Shut& shut() {
  static Shut s;
  return s;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// Each of `folders` and the folders above it.
std::set<std::string> with_those_above(const std::vector<std::string>& folders) {
  std::set<std::string> all;
  for (const auto& f : folders)
    for (std::string q = f;; q = parent_of(q)) {
      all.insert(q);
      if (q == "/") break;
    }
  return all;
}

// The folder's entries (by what they are, links not followed) and their names, or none where it
// cannot be listed.
std::optional<ShutFolder> listed(const std::string& path, std::vector<std::string>& names) {
  ShutFolder f{path, UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}};
  const int copy = f.folder ? ::dup(f.folder.get()) : -1;
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return std::nullopt;
  }
  while (auto* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(f.folder.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    f.entries.emplace(st.st_dev, st.st_ino);
    names.emplace_back(name);
  }
  ::closedir(dir);
  return f;
}

}  // namespace

void keep_shut_folders(const std::vector<std::string>& folders) {
  // A folder on the way that cannot be listed would leave all below it unreadable: those shut
  // below it are left open.
  std::vector<std::string> kept;
  for (const auto& f : folders) {
    bool all_listed = true;
    for (std::string q = f; all_listed; q = parent_of(q)) {
      all_listed = ::access(q.c_str(), R_OK | X_OK) == 0;
      if (q == "/") break;
    }
    if (all_listed) kept.push_back(f);
  }
  const std::set<std::string> all = with_those_above(kept);
  Shut& s = shut();
  for (const auto& path : all) {
    std::vector<std::string> names;
    auto f = listed(path, names);
    if (!f) {
      // Gone or closed meanwhile: nothing is shut, rather than all below it.
      s = Shut{};
      return;
    }
    for (const auto& name : names)
      if (const std::string entry = joined(path, name); !all.contains(entry)) s.readable.push_back(entry);
    s.folders.push_back(std::move(*f));
  }
}

bool walls_shut_folders() { return !shut().folders.empty(); }

std::string shut_new_entries() {
  const Shut& s = shut();
  if (s.folders.empty()) return {};
  constexpr std::string_view gap = "a credential file your tools make during the run stays readable to it";
  if (landlock::abi() < landlock::kReferAbi) return std::string(gap) + ": the kernel's Landlock is missing or too old";
  // Moves between folders stay as they were (a move into a shut folder is no one's to make).
  landlock::RulesetAttr attr{landlock::kAccessReadFile | landlock::kAccessRefer, 0, 0};
  const int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (fd < 0) return std::string(gap) + ": " + std::strerror(errno);
  (void)landlock::allow_beneath(fd, "/", landlock::kAccessRefer);
  // An entry gone meanwhile has nothing to allow.
  for (const auto& path : s.readable) (void)landlock::allow_beneath(fd, path.c_str(), landlock::kAccessReadFile);
  const long r = ::syscall(SYS_landlock_restrict_self, fd, 0);
  const int e = errno;
  ::close(fd);
  return r == 0 ? std::string() : std::string(gap) + ": " + std::strerror(e);
}

bool made_after_the_start(int object) {
  const Shut& s = shut();
  if (s.folders.empty()) return false;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(object)).c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
  const std::string_view path(buf, static_cast<std::size_t>(n));
  for (const auto& f : s.folders) {
    const std::string head = f.path == "/" ? "/" : f.path + "/";
    if (!path.starts_with(head)) continue;
    const std::string_view rest = path.substr(head.size());
    const std::string name(rest.substr(0, rest.find('/')));
    // A name that is not there (a memory file's "/memfd:…") is no entry of the folder's.
    struct stat st {};
    if (name.empty() || ::fstatat(f.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!f.entries.contains({st.st_dev, st.st_ino})) return true;
  }
  return false;
}

}  // namespace pellakin::sandbox_exec
