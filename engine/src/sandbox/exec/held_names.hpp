#pragma once
// The names the walls hold read-only by a mount over them inside a place the run may write (a
// repository's `.git/config`, another checkout's index, HEAD and branch, a settings file, a
// hidden file's cover), and the places inside those bound back writable. A bind mount goes with
// its file: once the host replaces the file by a rename (git's every `add`, commit, checkout and
// `config`), the kernel detaches the mount in every namespace, and the new file under the name
// would be the run's to write. So the first process, which answers every call that may write what
// exists (second_names.hpp), refuses such a call on a held name by the name itself, as the
// read-only mount would (EROFS), whatever mount the file lies on now.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace pellakin::sandbox_exec {

class HeldNames {
 public:
  // `path` (canonical) held, or left to the mounts again below a held folder (`held` false).
  void mark(const std::string& path, bool held) { marks_[path] = held; }
  // Whether writes at `path` (as this process's mounts show it) are refused by name: the nearest
  // marked place at or above it is held.
  bool holds(std::string_view path) const;
  // `path` held, and no folder above it moved or made a link either (a layer's stand-in, whose
  // folders the layer may have made: moved, they would take it along and the host's at its name
  // would show; a missing name no one may make, which a folder moved in would bring along).
  void keep_in_place(const std::string& path) {
    mark(path, true);
    in_place_.insert(path);
  }
  // `path` kept in place as a name alone: what the run writes below it is the mounts' affair (a
  // folder of the run's own at a hidden name, whose own name and mode stay the walls').
  void keep_name_in_place(const std::string& path) {
    keep_in_place(path);
    alone_.insert(path);
  }
  // Whether a name kept in place lies below the folder `path`.
  bool holds_below(std::string_view path) const;
  // Whether a name held, or kept in place, lies below the folder `path` with `name` as its last,
  // or a held folder lies there (a name `name` inside it is held): where a socket named `name`
  // bound by a walk that starts at `path` may land on a held name.
  bool holds_named_below(std::string_view path, std::string_view name) const;
  bool empty() const { return marks_.empty(); }
  const std::map<std::string, bool, std::less<>>& marks() const { return marks_; }

 private:
  std::map<std::string, bool, std::less<>> marks_;
  std::set<std::string, std::less<>> in_place_;
  std::set<std::string, std::less<>> alone_;
};

// The first process's own: set once before the program starts, read by every answer after.
void keep_held_names(const HeldNames& names);
// Whether the walls hold any name at all (so the answers look up none).
bool walls_hold_names();
// Whether the walls hold `path` by name.
bool held_by_walls(std::string_view path);
// Whether the walls keep a name in place below the folder `path`.
bool held_below_by_walls(std::string_view path);
// Whether the walls hold a name below the folder `path`, or keep one in place there, whose last
// name is `name`, or hold a folder there.
bool held_named_below_by_walls(std::string_view path, std::string_view name);

}  // namespace pellakin::sandbox_exec
