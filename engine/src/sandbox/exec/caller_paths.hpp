#pragma once
// The paths of a call the first process answers for the program, as the caller means them: read
// from its memory once, then walked name by name from the caller's own root, working folder or
// descriptor, its links followed as the kernel follows them for the caller ("/proc/self" is the
// caller, a link of /proc jumps where it jumps for the caller). So the file decided on is the file
// acted on, and nothing the caller changes meanwhile counts.
#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/fd.hpp"

namespace pellakin::sandbox_exec {

struct Caller {
  int listener = -1;
  __u64 id = 0;  // the call it waits on
  pid_t pid = 0;
  UniqueFd proc;  // its folder of /proc, held from before the check that the call still waits
  UniqueFd root;  // its root folder
};

// The caller of `req` while it still waits for the answer, or nothing (it went away).
std::optional<Caller> find_caller(int listener, const seccomp_notif& req);

// The NUL-ended path at `address` in the caller's memory, at most PATH_MAX long; then whether the
// call still waits (so the memory read was the caller's).
bool read_caller_path(int listener, const seccomp_notif& req, const Caller& caller, uint64_t address, std::string& path);
// The `size` bytes at `address` in the caller's memory, all of them; then whether the call still
// waits.
bool read_caller_memory(int listener, const seccomp_notif& req, const Caller& caller, uint64_t address, void* out,
                        std::size_t size);

// The caller's umask (for a file the first process makes for it).
mode_t caller_umask(const Caller& caller);

// The process (thread group) the calling thread belongs to, as this process's /proc numbers it,
// or 0.
pid_t caller_process(const Caller& caller);

// The caller's descriptor `fd` itself (the same open file), taken as a tracer would take it, or
// -EBADF.
int callers_descriptor(const Caller& caller, int fd);

// Where a path ends: the folder holding its last name, and that name ("." for a path that ends
// in a folder: "/", "dir/", "..").
struct PathEnd {
  UniqueFd folder;
  std::string name;
  // Whether the walk went through a folder of /proc (its start, its end too), whose links the
  // kernel's own walk of the path in another process takes to that process's own.
  bool through_proc = false;
};

// Where the descriptor's file lies now, as this process sees it, or empty.
std::string path_of(int fd);

// Whether the descriptors `a` and `b` lead to one file (or folder).
bool same_object(int a, int b);

// The folder a path of the call starts from: the caller's root for an absolute one, else its
// working folder (`dirfd` AT_FDCWD) or its descriptor `dirfd`. An O_PATH descriptor or -errno.
int caller_start(const Caller& caller, int dirfd, std::string_view path);

// Every name of `path` but the last, walked from `start` as the kernel walks them for the caller.
// 0 or -errno; `links` counts the links followed (at most 40, as the kernel's).
int walk_to_last(const Caller& caller, UniqueFd start, std::string_view path, PathEnd& end, int& links);

// The object the path names, its last link followed too unless `nofollow` (then a link is the
// object): an O_PATH descriptor, with `end` where it lies, or -errno.
int open_path_end(const Caller& caller, int dirfd, std::string path, bool nofollow, PathEnd& end);

// Whether `folder` is a folder of /proc (its links lead where they lead for the caller).
bool on_proc(int folder);

// A program that makes itself undumpable (gpg-agent, ssh-agent) is out of reach of the run's other
// processes, but the first process still reads its paths and its folder of /proc: by
// CAP_SYS_PTRACE of the run's own user namespace, kept only in the permitted set (setup.hpp's
// drop_all_privileges) and made effective only while an instance of this lives and the first
// process reads the caller itself. What it reaches of any other process it reaches without it.
class CallerReach {
 public:
  CallerReach();
  ~CallerReach();
  CallerReach(const CallerReach&) = delete;
  CallerReach& operator=(const CallerReach&) = delete;

 private:
  bool raised_ = false;
};

// Gives it up for good (a process that answers no call: the FIFO's waiter).
void give_up_caller_reach();

}  // namespace pellakin::sandbox_exec
