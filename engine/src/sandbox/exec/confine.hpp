#pragma once
// What keeps the program in besides the namespaces and mounts: a cap on its processes, a keyring
// and a session (no terminal) of its own, no way to make set-user-id or set-group-id files, and no
// reach to the host's abstract sockets or to its path sockets beyond those the profile names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::sandbox_exec {

// Processes and threads the run may have at once. The count belongs to the run's own user
// namespace, so only a fork bomb inside meets it; the engine and the rest of the machine fork on.
inline constexpr long kProcessCap = 2048;

// Caps the processes of this user namespace (called once inside it, before any fork). Root is
// not held by that limit, whatever its namespace: it gets a pids cgroup of its own instead.
Status limit_processes();

// The run's pids cgroup: its folder, and its parent's folder and process list held open while
// the cgroup file system is the host's, since the walls make /sys read-only before the end.
struct CapGroup {
  std::string path;  // empty: no group
  std::string name;  // its folder's name in the parent's
  int parent = -1;
  int parent_procs = -1;  // the parent's cgroup.procs, open for writing
};

// A pids cgroup of its own for this process and all that it starts, capped at kProcessCap, where
// the cgroup file system lets it make one (root), found in `mountinfo` (the mount table's text).
CapGroup join_process_cap_group(const std::string& mountinfo);
// Removes the empty groups that runs whose keeper was killed left beside this one: done once the
// program is on its way, outside the path it waits on.
void sweep_stale_cap_groups(const CapGroup& group);
// Whether the keeper whose process id `pid` names something it left (a cap group, a layer's work
// folder) still runs: one that is not this process (what an earlier keeper of the same id left
// is stale).
bool keeper_lives(std::string_view pid);
// Leaves the group and removes it (once everything in it has ended).
void leave_process_cap_group(const CapGroup& group);
// Closes what the group holds open (every process but the keeper, which leaves it).
void close_cap_group(const CapGroup& group);

// A new, empty session keyring, so that no key of the engine's session is found by name.
Status join_own_keyring();

// fchmodat2, newer than the system headers; the same number on every architecture.
inline constexpr int kFchmodat2 = 452;
// setxattrat and removexattrat, the same.
inline constexpr int kSetxattrat = 463;
inline constexpr int kRemovexattrat = 466;
// open_tree_attr (open_tree with mount attributes), the same.
inline constexpr int kOpenTreeAttr = 467;
// file_setattr (an inode's flags by path, as chattr's FS_IOC_FSSETXATTR sets them), the same.
inline constexpr int kFileSetattr = 469;

struct Confined {
  std::string warning;  // what the kernel could not give
  int listener = -1;    // where the filter hands the calls the first process answers (mode_supervisor.hpp), or -1
};

// Run by the program's own process just before its start: a new session (no terminal to feed
// keystrokes into), no connection to abstract sockets made outside nor to path sockets of the
// host other than `sockets` (where the kernel's Landlock can hold them), and the system-call
// filter. No `sockets` at all: every socket stays reachable (the engine's own steps).
// `guard_writes`: the filter hands up the writes that could reach a file's other names
// (second_names.hpp); `guard_reads` with it, every open that names a file and every link, so a
// hidden file stays hidden once the host replaces it (hidden_files.hpp). `undumpable_read`: the
// first process reads a caller that made itself undumpable, so the program may make itself so.
Result<Confined> confine_program(const std::optional<std::vector<std::string>>& sockets, bool guard_writes,
                                 bool guard_reads, bool undumpable_read);

}  // namespace pellakin::sandbox_exec
