#include "engine/src/sandbox/exec/layer_uppers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/src/sandbox/exec/confine.hpp"
#include "engine/src/sandbox/exec/upper_folders.hpp"

namespace pellakin::sandbox_exec {

namespace {

// The locks this start holds for as long as its keeper (and the first process, which inherits
// them) lives: never closed here.
void hold_for_life(int fd) {
  static std::vector<int> held;
  held.push_back(fd);
}

int open_lock(int tree, const char* name) {
  return ::openat(tree, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Removes the work folders of runs whose keeper has ended, never one of a run still going, nor an
// own upper (laid over the layer's first).
void sweep_work_folders(int works) {
  for (const auto& name : names_in(works)) {
    if (own_upper_folder(name)) continue;
    const auto dash = name.find('-');
    if (dash != std::string::npos && !keeper_lives(std::string_view(name).substr(0, dash)))
      remove_work_folder(works, name.c_str());
  }
}

int open_folder(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A removal's mark in an upper folder.
bool removal_mark(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

// The folder `name` below `below` (the user's folder, searched only), or -1.
int open_below(int below, const char* name) {
  return below < 0 ? -1 : ::openat(below, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool name_below(int below, const char* name) {
  struct stat st {};
  return below >= 0 && ::fstatat(below, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the removal marks in `folder` (of the layer's upper) and below whose name the user's
// folder `below` lacks: the overlay lists a folder that holds nothing below it as it is, marks
// and all.
void drop_stray_marks(int folder, int below) {
  for (const auto& name : names_in(folder)) {
    const char* n = name.c_str();
    struct stat st {};
    if (::fstatat(folder, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (removal_mark(st) && !name_below(below, n)) {
      (void)::unlinkat(folder, n, 0);
    } else if (S_ISDIR(st.st_mode)) {
      int inner = open_folder(folder, n);
      if (inner < 0) continue;
      int inner_below = opaque(inner) ? -1 : open_below(below, n);
      drop_stray_marks(inner, inner_below);
      ::close(inner);
      if (inner_below >= 0) ::close(inner_below);
    }
  }
}

// Lays every name of `from` (an ended run's own upper) over `onto` (the layer's upper), `below`
// the user's folder there (-1 where the layer's folder hides it): a folder that hides nothing
// below it is laid name by name; a removal's mark removes the name, and stays where the user's
// folder holds it; anything else (a file, a link, a folder made anew) takes the name's place
// whole. Whether all went.
bool lay_over(int from, int onto, int below) {
  for (const auto& name : names_in(from)) {
    const char* n = name.c_str();
    struct stat mine {}, there {};
    if (::fstatat(from, n, &mine, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const bool taken = ::fstatat(onto, n, &there, AT_SYMLINK_NOFOLLOW) == 0;
    auto clear = [&] {
      if (!taken) return true;
      if (S_ISDIR(there.st_mode)) {
        remove_work_folder(onto, n);
        return true;
      }
      return ::unlinkat(onto, n, 0) == 0;
    };
    if (removal_mark(mine)) {
      if (!clear()) return false;
      if (name_below(below, n) && ::renameat(from, n, onto, n) != 0) return false;
      continue;
    }
    int mine_folder = S_ISDIR(mine.st_mode) ? open_folder(from, n) : -1;
    if (S_ISDIR(mine.st_mode) && mine_folder < 0) return false;
    const bool whole = mine_folder < 0 || opaque(mine_folder);
    if (!whole && taken && S_ISDIR(there.st_mode)) {
      int onto_folder = open_folder(onto, n);
      int below_folder = onto_folder >= 0 && !opaque(onto_folder) ? open_below(below, n) : -1;
      const bool laid = onto_folder >= 0 && lay_over(mine_folder, onto_folder, below_folder);
      for (int fd : {mine_folder, onto_folder, below_folder})
        if (fd >= 0) ::close(fd);
      if (!laid) return false;
      continue;
    }
    bool moved = clear() && ::renameat(from, n, onto, n) == 0;
    if (moved && !whole) {
      // Its marks were of names below the layer's folder there, which it lacked.
      int below_folder = open_below(below, n);
      drop_stray_marks(mine_folder, below_folder);
      if (below_folder >= 0) ::close(below_folder);
    }
    if (mine_folder >= 0) ::close(mine_folder);
    if (!moved) return false;
  }
  return true;
}

// With the layer's upper held and no run with an own upper going: each ended run's own upper laid
// over the layer's, oldest first, then removed. Whether none is left.
bool lay_ended_uppers(int works, int upper, int lower) {
  const std::vector<UpperFolder> uppers = layer_uppers_newest_first(works);
  for (auto it = uppers.rbegin(); it != uppers.rend(); ++it) {
    if (it->own.empty()) continue;
    const char* name = it->own.c_str();
    int entry = open_folder(works, name);
    int own = entry >= 0 ? open_folder(entry, "upper") : -1;
    int onto = ::openat(upper, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool laid = own < 0 || (onto >= 0 && lay_over(own, onto, lower));
    for (int fd : {own, onto, entry})
      if (fd >= 0) ::close(fd);
    if (!laid) return false;
    remove_work_folder(works, name);
  }
  return true;
}

int open_work(int works, const std::string& name) {
  if (::mkdirat(works, name.c_str(), 0700) != 0) return -1;
  return ::openat(works, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the ended start's own upper holds nothing (it wrote nothing there, as most of the
// engine's own steps of the agent: a Commit's hooks, a push's walk): it shows nothing over the
// others, so it is neither laid below this start nor counted against the most.
bool holds_nothing(int works, const UpperFolder& u) {
  int fd = ::openat(works, (u.own + "/upper").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool empty = names_in(fd).empty();
  ::close(fd);
  return empty;
}

// An own upper for this start, over the ended runs' own uppers and the layer's upper (whose
// descriptor it takes). None where more ended runs' uppers wait than one overlay can lay.
LayerUpper own_upper(int works, int layer_upper) {
  LayerUpper out;
  out.layer = layer_upper;
  std::vector<UpperFolder> ended = layer_uppers_newest_first(works);
  std::erase_if(ended, [&](const UpperFolder& u) {
    return u.own.empty() || keeper_lives(u.keeper()) || holds_nothing(works, u);
  });
  if (ended.size() > kMostPendingUppers) {
    out.pending = ended.size();
    return out;
  }
  for (const auto& u : ended) {
    int fd = ::openat(works, (u.own + "/upper").c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) out.ended.push_back(fd);
  }
  out.work_name = own_upper_name();
  int entry = open_work(works, out.work_name);
  if (entry < 0) return out;
  for (auto [part, fd] : {std::pair{"upper", &out.upper}, std::pair{"work", &out.work}, std::pair{"below", &out.below_work}}) {
    if (::mkdirat(entry, part, 0700) == 0) *fd = ::openat(entry, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  ::close(entry);
  if (out.upper < 0 || out.work < 0 || out.below_work < 0) {
    close_fd(out.upper);
    close_fd(out.work);
  }
  return out;
}

}  // namespace

LayerUpper take_layer_upper(int tree, int works, int lower) {
  sweep_work_folders(works);
  LayerUpper out;
  int layer_upper = ::openat(tree, "upper", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (layer_upper < 0) return out;
  int held = open_lock(tree, "upper.lock");
  int own_runs = open_lock(tree, "own-uppers.lock");
  // A layer whose lock files cannot be made is written as before: the layer's upper, shared.
  const bool locks = held >= 0 && own_runs >= 0;
  const bool sole = locks && ::flock(held, LOCK_EX | LOCK_NB) == 0;
  if (!locks || (sole && ::flock(own_runs, LOCK_EX | LOCK_NB) == 0 && lay_ended_uppers(works, layer_upper, lower))) {
    if (own_runs >= 0) ::close(own_runs);
    if (held >= 0) hold_for_life(held);
    out.upper = layer_upper;
    out.work_name = own_work_name();
    out.work = open_work(works, out.work_name);
    return out;
  }
  // The layer's upper is another start's, or runs with uppers of their own go (whose uppers must
  // be laid over the layer's before anything newer): this one writes its own too. A start laying
  // ended ones over the layer's is waited for.
  ::close(held);
  if (::flock(own_runs, LOCK_SH) != 0) {
    ::close(own_runs);
    ::close(layer_upper);
    return out;
  }
  hold_for_life(own_runs);
  return own_upper(works, layer_upper);
}

void share_layer_upper(LayerUpper& l, int works) {
  if (!l.work_name.empty()) remove_work_folder(works, l.work_name.c_str());
  for (int* fd : {&l.upper, &l.work, &l.below_work}) close_fd(*fd);
  for (int fd : l.ended) ::close(fd);
  l.ended.clear();
  std::swap(l.upper, l.layer);
  l.work_name = own_work_name();
  l.work = l.upper >= 0 ? open_work(works, l.work_name) : -1;
}

void close_layer_upper(LayerUpper& l) {
  for (int* fd : {&l.upper, &l.work, &l.layer, &l.below_work}) close_fd(*fd);
  for (int fd : l.ended) ::close(fd);
  l = {};
}

void remove_work_folder(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlinkat(parent, name, 0);
    return;
  }
  if ((st.st_mode & 0700) != 0700) (void)::fchmodat(parent, name, 0700, 0);
  int fd = open_folder(parent, name);
  if (fd >= 0) {
    for (const auto& n : names_in(fd)) remove_work_folder(fd, n.c_str());
    ::close(fd);
  }
  (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace pellakin::sandbox_exec
