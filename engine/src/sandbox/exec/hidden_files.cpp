#include "engine/src/sandbox/exec/hidden_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "base/fs/fd.hpp"
#include "engine/src/sandbox/exec/caller_paths.hpp"
#include "engine/src/sandbox/exec/change_times.hpp"
#include "engine/src/sandbox/exec/login_covers.hpp"
#include "engine/src/sandbox/exec/refused_writes.hpp"
#include "engine/src/sandbox/exec/registry_logins.hpp"
#include "engine/src/sandbox/exec/unseen_entries.hpp"

namespace pellakin::sandbox_exec {

namespace {

struct HiddenName {
  UniqueFd folder;
  std::string name;
  std::string draft;  // the path with a "." after it: the stem of the host's drafts of the file
};

// The hidden names of one folder, looked at again only once the folder's change time moved:
// every look answers a call of the run's (twice), and a home's top holds some thirty names.
struct LookedFolder {
  int fd = -1;  // one of its names' `folder`
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::size_t> names;  // their places in `Hidden::names`
  bool times_kept = false;         // its filesystem's change times may be trusted
  bool settled = false;            // its names were looked at well after its last change, at `changed`
  timespec changed{};
};

struct Hidden {
  std::vector<HiddenName> names;
  std::vector<LookedFolder> folders;
  // Hidden names missing at the start that the run may make nothing at: whatever is there or
  // below later is the host's.
  std::vector<std::string> places;
  // Every file a hidden name has named at a look: the host's older file, kept by a name or a
  // descriptor of the run's, holds what the newer holds.
  std::set<std::pair<dev_t, ino_t>> files;
  UniqueFd empty;
  UniqueFd no_logins;  // a registry login's (registry_logins.hpp), or none
};

Hidden& hidden() {
  static Hidden h;
  return h;
}

}  // namespace

void keep_hidden_files(const std::vector<std::string>& paths, const std::vector<std::string>& missing) {
  Hidden& h = hidden();
  h.places = missing;
  std::vector<std::string> all = paths;
  all.insert(all.end(), missing.begin(), missing.end());
  for (const auto& path : all) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) continue;
    UniqueFd folder(::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) continue;  // gone: its file with it
    h.names.push_back({std::move(folder), path.substr(slash + 1), path + "."});
  }
  for (std::size_t i = 0; i < h.names.size(); ++i) {
    const int fd = h.names[i].folder.get();
    struct stat st {};
    struct statfs fs {};
    const bool known = ::fstat(fd, &st) == 0;
    auto same = std::find_if(h.folders.begin(), h.folders.end(), [&](const LookedFolder& f) {
      return known && f.device == st.st_dev && f.inode == st.st_ino;
    });
    if (same == h.folders.end()) {
      const bool kept = known && ::fstatfs(fd, &fs) == 0 && change_time_kept(fs);
      same = h.folders.insert(h.folders.end(), {fd, st.st_dev, st.st_ino, {}, kept});
    }
    same->names.push_back(i);
  }
  if (h.names.empty() && h.places.empty()) return;
  // The stand-in lies on a mount of the run's own (its /tmp), where the run's opens through its
  // descriptor's link of /proc find it as they find the cover; nameless, and one of the hidden
  // files itself, so no write, link or copy of it is the run's. Where /tmp is not writable,
  // /dev/null reads as empty as well.
  h.empty.reset(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0444));
  struct stat st {};
  if (h.empty && ::fstat(h.empty.get(), &st) == 0)
    h.files.emplace(st.st_dev, st.st_ino);
  else
    h.empty.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  h.no_logins.reset(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0444));
  if (h.no_logins && write_no_logins(h.no_logins.get()) == 0 && ::fstat(h.no_logins.get(), &st) == 0)
    h.files.emplace(st.st_dev, st.st_ino);
  else
    h.no_logins.reset();
  look_at_hidden_names();
}

bool walls_hide_files() { return !hidden().names.empty() || !hidden().places.empty(); }

void look_at_hidden_names() {
  Hidden& h = hidden();
  for (auto& folder : h.folders) {
    timespec looked_at{};
    struct stat now {};
    const bool timed = folder.times_kept && ::clock_gettime(CLOCK_REALTIME, &looked_at) == 0 &&
                       ::fstat(folder.fd, &now) == 0;
    // Nothing was made, removed or renamed there since its names were last looked at.
    if (timed && folder.settled && same_time(now.st_ctim, folder.changed)) continue;
    for (std::size_t i : folder.names) {
      const HiddenName& n = h.names[i];
      struct stat st {};
      if (::fstatat(n.folder.get(), n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        h.files.emplace(st.st_dev, st.st_ino);
    }
    // The time was read before the names: a change while they are looked at moves it.
    folder.settled = timed && changed_well_before(now.st_ctim, looked_at);
    folder.changed = now.st_ctim;
  }
}

bool is_hidden_file(int object) {
  if (!walls_hide_files()) return false;
  struct stat st {};
  if (::fstat(object, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  // A file the host made after the start in a shut folder, as the program's own opens find it.
  if (made_after_the_start(object)) return true;
  // Looked at again once the caller's file is found: a file the host put under the name between
  // the two looks is one of them.
  look_at_hidden_names();
  if (hidden().files.contains({st.st_dev, st.st_ino})) return true;
  // The host writes the new file under a name of its own beside the old before it renames it over
  // it (git's "<name>.lock", a tool's "<name>.<temp>"): while it writes, that file is one too.
  const std::string path = path_of(object);
  if (path.empty()) return false;
  for (const auto& place : hidden().places)
    if (path.starts_with(place) && (path.size() == place.size() || path[place.size()] == '/')) return true;
  for (const auto& name : hidden().names)
    if (path.starts_with(name.draft) && path.find('/', name.draft.size()) == std::string_view::npos) return true;
  return false;
}

int empty_stand_in(int flags, int object) {
  const Hidden& h = hidden();
  if (!h.empty) return -EACCES;
  const int own = (flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_DIRECTORY)) | O_CLOEXEC | O_NOCTTY;
  const std::string path = path_of(object);
  note_kept(Refused::hidden_read, path);
  const UniqueFd& shown = h.no_logins && covers_registry_login(path) ? h.no_logins : h.empty;
  const int fd = ::open(("/proc/self/fd/" + std::to_string(shown.get())).c_str(), own);
  return fd >= 0 ? fd : -errno;
}

}  // namespace pellakin::sandbox_exec
