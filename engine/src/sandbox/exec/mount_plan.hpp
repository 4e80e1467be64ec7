#pragma once
// Turns a policy into mount operations over the real file system: the tree read-only where
// writes are denied, writable again where they are allowed, covered where reads are denied.
// Every path that a rule names and that exists becomes a node; between nodes nothing changes,
// so each node's mount carries the decision for itself and everything below it. A folder whose
// rules deny writes to some names by prefix and allow the rest is read-only itself, with its
// entries bound back writable where allowed: no entry can be made, removed or renamed in it.
// /tmp and /var/tmp are the program's own: empty file systems, with only the paths under them
// that the rules (or the run itself) name and allow bound back in; so is each folder given as a
// temporary folder of its own (-T). After the tree, the plan
// holds the rest of the sandbox's mounts, in the order they are made: the files the program
// gets a copy of, /sys read-only, a /dev of its own and, for a run, the user's buses covered.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/sandbox/exec/held_names.hpp"
#include "engine/src/sandbox/exec/policy.hpp"

namespace pellakin::sandbox_exec {

struct MountAction {
  enum class Kind {
    ReadOnlyEverywhere,  // every mount at the path and below it read-only
    Rebind,              // the path bound onto itself, then made writable or read-only
    SetState,            // an existing mount made writable or read-only
    CoverDir,            // an empty file system over a folder (read-only once filled)
    CoverFile,           // an empty read-only file over a file
    Expose,              // inside a covered folder: the real path bound in again
    PrivateDir,          // an empty file system of the program's own over a folder
    SealCovers,          // the end of the tree: covered folders, and those made in the program's
                         // own only to lead to a path shown again, made read-only
    OwnLayer,            // a folder seen as it is, written only in `layer` (an overlay, or the
                         // layer's own folder in its place)
    OwnCopy,             // a writable copy of the file of the program's own over it (-C)
    OwnDev,              // a /dev of its own: the harmless nodes, its own terminals and shm
    CoverSockets,        // every socket in the folder and in its folders covered, but `kept`
    CoverSocketFolder,   // an empty read-only file system over the folder, where it is one
    CoverSocket,         // the path covered, where it is a socket
    StandIn,             // in a layer, at a name the rules hide that the host lacks: an empty
                         // file of the layer's own (a folder of mode 0 for a folder's name), held
                         // by name, so that a file the host makes there later stays unseen (an
                         // earlier run's folder there is covered); `writable`: a folder of the
                         // layer's own, opaque, that the run writes in
  };
  Kind kind;
  std::string path;
  bool writable = false;
  bool is_dir = false;
  std::string kept;  // CoverSockets: the socket left uncovered (the user's ssh agent), or empty
  std::string layer;  // OwnLayer: the folder holding `upper`, `work` and `own`
  // OwnLayer: where no overlay can be made, the folder is bound read-only in its place, not the
  // layer's own folder (the whole home).
  bool read_only_fallback = false;
  // Rebind: an entry at the top of a layer whose top is held, bound onto itself in the layer;
  // nothing where the layer fell back to the host's folder read-only.
  bool layer_entry = false;
  // CoverDir, CoverFile: a name the rules hide by name (a credential store's, not a history or
  // data folder's), whose first open the run is told of.
  bool secret = false;
};

struct MountPlan {
  std::vector<MountAction> actions;
  // The tree's holds inside writable places, by name: what still holds them once the host
  // replaces the file a mount holds (held_names.hpp).
  HeldNames held;
  // The files covered on the host's file itself where the rules let the run write beside them
  // (outside a layer), whose cover goes with the file once the host replaces it: what the first process
  // still hides then (hidden_files.hpp).
  std::vector<std::string> hidden_files;
  // The folders no layer holds that the run may not add to, where a secret's name the host lacks
  // at the start would be (the home as the workspace, home-folder mode): a stand-in there would be
  // written in the user's own home, so the program reads none of their entries made after its
  // start (unseen_entries.hpp).
  std::vector<std::string> shut_folders;
  // The hidden names missing at the start where the run may add to their folder or one above it
  // outside a layer (an existing ~/.m2 in the home as the workspace, a home inside the workspace
  // or under /tmp): held, so the run makes nothing there, and what the host makes at or below
  // one is hidden by the first process, which then answers the run's opens.
  std::vector<std::string> hidden_once_made;
  // The names a layer's stand-in stands at for these walls (sorted), whether the host has them or
  // not: a layer's recorded stand-in at any other name, or below none, is taken away
  // (own_folders.hpp).
  std::vector<std::string> stand_in_names;
};

// One mount of /proc/self/mountinfo: its mount point and whether it is read-only.
struct MountEntry {
  std::string mount_point;
  bool read_only = false;
  std::uint64_t id = 0;
  bool fs_read_only = false;  // its file system as a whole (the mount's read-only flag aside)
};
std::vector<MountEntry> read_mountinfo(const std::string& text);

// What the planner asks of the file system, so that a plan can be made over a fixed tree.
class FileView {
 public:
  struct Kind {
    bool is_dir = false;
    bool is_socket = false;
    bool is_link = false;
    // The mount it lies on (as /proc/self/mountinfo numbers them), where the look told it: then
    // the mount table says whether its file system is read-only, without asking it again.
    std::uint64_t mount_id = 0;
  };
  virtual ~FileView() = default;
  // What is at `path` (the link itself, unless `follow`), or nothing when it is missing.
  virtual std::optional<Kind> look(const std::string& path, bool follow) const = 0;
  // The path with every link resolved, or nothing when it is missing.
  virtual std::optional<std::string> canonical(const std::string& path) const = 0;
  // The names in a folder, sorted; none when it cannot be read.
  virtual std::vector<std::string> entries(const std::string& folder) const = 0;
  // Whether the file system holding the path is read-only already.
  virtual bool on_read_only_fs(const std::string& path) const = 0;
  // The user's home folder ($HOME), canonical, or empty.
  virtual std::string home() const = 0;
};
// The file system as this process sees it, each name asked of it once: one view a start, as
// what it found may change before the next.
class HostFiles final : public FileView {
 public:
  std::optional<Kind> look(const std::string& path, bool follow) const override;
  std::optional<std::string> canonical(const std::string& path) const override;
  std::vector<std::string> entries(const std::string& folder) const override;
  bool on_read_only_fs(const std::string& path) const override;
  std::string home() const override;
  // Once this process has made the files or folders `made`, the names it found missing there (and
  // below them) are asked again.
  void forget_missing(const std::vector<std::string>& made);

 private:
  static std::optional<Kind> ask(const std::string& path, bool follow);
  static std::optional<std::string> real_path(const std::string& path);
  std::optional<Kind> name_kind(const std::string& name) const;
  // `path` resolved from `at` (canonical), as realpath would go on from there.
  std::optional<std::string> resolve(std::string at, std::string_view path, int& links) const;

  mutable std::unordered_map<std::string, std::optional<Kind>> kinds_;  // a name at its canonical folder -> what it is (lstat)
  mutable std::unordered_map<std::string, std::string> resolved_;       // a name at its canonical folder -> its canonical path
  // A path as asked -> its canonical form: the plan asks for most paths several times.
  mutable std::unordered_map<std::string, std::optional<std::string>> canonical_;
};

// -L: a folder the program writes only in a layer of its own; -H: one whose top is held too.
struct CacheLayerArg {
  std::string folder;
  std::string layer;
  bool held_top = false;
};

// What the plan is made for besides the policy.
struct PlanInput {
  std::vector<MountEntry> mounts;  // the mount table
  // Paths the run itself uses besides the rules' (its working folder, its program, its temporary
  // folder), shown in the private /tmp where the rules allow reading them.
  std::vector<std::string> needed;
  // Paths shown as `needed` are, but never writable (the installs of the programs the run starts
  // that lie in a temporary folder).
  std::vector<std::string> read_only;
  std::vector<std::string> own_copies;  // -C: files the program writes a copy of its own of
  // -T: folders that are the program's own as /tmp is (the engine's TMPDIR), wherever they lie.
  std::vector<std::string> own_temps;
  // -L: where such a folder exists and the rules let the program write it (and nothing above it
  // is covered), its own layer takes the place of its mount.
  std::vector<CacheLayerArg> layers;
  // -S, the engine's own step: its /tmp and /var/tmp are its own and writable, the displays'
  // socket folders shown there, and the buses stay.
  bool engine_step = false;
  uid_t uid = 0;  // whose runtime sockets are covered
  std::string ssh_agent;  // the user's ssh agent's socket, canonical: left uncovered
};

// The policy with every path its rules name in its one canonical form: the longest part of it
// that exists resolved through links, the rest as it stands. So a grant and a cover given by two
// names of one folder (a home reached through a link and its real path) meet as one, and each
// path is decided by the rules of the place it is. A prefix keeps its last part (a stem).
Policy with_canonical_paths(Policy policy, const FileView& files);

// `policy` as with_canonical_paths gives it.
MountPlan plan_mounts(const Policy& policy, const PlanInput& input, const FileView& files);

}  // namespace pellakin::sandbox_exec
