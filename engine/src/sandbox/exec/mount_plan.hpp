#pragma once
// Turns a policy into mount operations over the real file system: the tree read-only where
// writes are denied, writable again where they are allowed, covered where reads are denied.
// Every path that a rule names and that exists becomes a node; between nodes nothing changes,
// so each node's mount carries the decision for itself and everything below it. A folder whose
// rules deny writes to some names by prefix and allow the rest is read-only itself, with its
// entries bound back writable where allowed: no entry can be made, removed or renamed in it.
// /tmp and /var/tmp are the program's own: empty file systems, with only the paths under them
// that the rules (or the run itself) name and allow bound back in.
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/sandbox/exec/policy.hpp"

namespace pellakin::sandbox_exec {

struct MountAction {
  enum class Kind {
    ReadOnlyEverywhere,  // every mount read-only
    Rebind,              // the path bound onto itself, then made writable or read-only
    SetState,            // an existing mount made writable or read-only
    CoverDir,            // an empty file system over a folder (read-only once filled)
    CoverFile,           // /dev/null over a file, read-only
    Expose,              // inside a covered folder: the real path bound in again
    PrivateDir,          // an empty file system of the program's own over a folder
  };
  Kind kind;
  std::string path;
  bool writable = false;
  bool is_dir = false;
};

struct MountPlan {
  std::vector<MountAction> actions;
};

// One mount of /proc/self/mountinfo: its mount point and whether it is read-only.
struct MountEntry {
  std::string mount_point;
  bool read_only = false;
};
std::vector<MountEntry> read_mountinfo(const std::string& text);

// `needed`: paths the run itself uses besides the rules' (its working folder, its program, its
// temporary folder), shown in the private /tmp where the rules allow reading them. `read_only`:
// paths shown as `needed` are, but never writable (the installs of the programs the run starts
// that lie in a temporary folder). Without `private_temp` (the engine's own steps) /tmp and
// /var/tmp are the host's, held by the rules as any folder.
MountPlan plan_mounts(const Policy& policy, const std::vector<MountEntry>& mounts,
                      const std::vector<std::string>& needed = {}, const std::vector<std::string>& read_only = {},
                      bool private_temp = true);

}  // namespace pellakin::sandbox_exec
