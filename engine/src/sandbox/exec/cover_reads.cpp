#include "engine/src/sandbox/exec/cover_reads.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "engine/src/sandbox/exec/refused_writes.hpp"

namespace pellakin::sandbox_exec {

namespace {

struct Watched {
  std::string path;
  dev_t dev;
  ino_t ino;
};

std::vector<Watched>& watched() {
  static std::vector<Watched> covers;
  return covers;
}

struct Watch {
  int fd = -1;
  std::map<int, std::string> paths;  // by watch descriptor
  int looks = -1;                    // the journal's (watch_journal_looks)
};

Watch& watch() {
  static Watch w;
  return w;
}

}  // namespace

bool watches_cover(const std::string& path, const std::string& home) {
  return !home.empty() && home != "/" && path.size() > home.size() + 1 && path.starts_with(home) &&
         path[home.size()] == '/';
}

void note_watched_cover(const std::string& path, int tree) {
  struct stat st {};
  if (::fstat(tree, &st) == 0) watched().push_back({path, st.st_dev, st.st_ino});
}

void watch_cover_reads() {
  if (!refusal_journal_open()) return;
  Watch& w = watch();
  w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd < 0) return;
  w.looks = watch_journal_looks(w.fd);
  // Once each: a run that reads a file thousands of times queues one event for it.
  for (const auto& c : watched()) {
    // The file the name shows now, watched only where it is still the cover.
    const int at = ::open(c.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (at >= 0 && ::fstat(at, &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino)
      if (const int wd = ::inotify_add_watch(w.fd, ("/proc/self/fd/" + std::to_string(at)).c_str(), IN_OPEN | IN_ONESHOT);
          wd >= 0)
        w.paths[wd] = c.path;
    if (at >= 0) ::close(at);
  }
}

int cover_reads_fd() { return watch().fd; }

void note_cover_reads_so_far() {
  Watch& w = watch();
  if (w.fd < 0) return;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  // In the kernel's order: a look's answer follows every open queued before the look.
  while ((n = ::read(w.fd, buf, sizeof buf)) > 0) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->wd == w.looks && (e->mask & IN_CLOSE_NOWRITE)) {
        note_looked();
      } else if (e->mask & IN_OPEN) {
        if (auto it = w.paths.find(e->wd); it != w.paths.end()) note_kept(Refused::hidden_read, it->second);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

void note_cover_reads() {
  Watch& w = watch();
  if (w.fd < 0) return;
  note_cover_reads_so_far();
  ::close(w.fd);
  w.fd = -1;
}

}  // namespace pellakin::sandbox_exec
