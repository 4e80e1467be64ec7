#pragma once
// Which files of its workspace a run changed, from git: a snapshot of every path git reports as
// not clean (with a signature of its content) before and after the run, or the diff between the
// run's two checkpoints when both rest on the same HEAD commit.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/process/command_output.hpp"
#include "engine/src/run/task_changes.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

inline constexpr std::string_view empty_tree_id = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::size_t max_listed_changes = 2000;
inline constexpr std::size_t max_reported_files = 200;

struct SnapshotFile {
  std::string status;     // "added", "modified", "renamed", "deleted"
  std::string signature;  // blob id, "link:{target}", "meta:{size}:{mtime ns}", or empty when missing
  bool operator==(const SnapshotFile&) const = default;
};

struct GitSnapshot {
  std::string prefix;               // the workspace inside its repository ("" or ending in "/")
  std::optional<std::string> head;  // none without commits
  std::map<std::string, SnapshotFile> entries;
};

struct CheckpointDiff {
  std::vector<std::string> files;  // paths of the numstat records, from the repository root
  std::string name_status;         // NUL-separated, relative to the workspace
  std::optional<std::string> head;  // what the "after" checkpoint rests on
  int64_t files_changed = 0;
  int64_t lines_added = 0;
  int64_t lines_deleted = 0;
};

struct NotApplicable {};
using DiffAnswer = std::variant<NotApplicable, std::optional<run::TaskChanges>>;

// Where a folder stands for git, as `rev-parse` with work_tree_place_args answers (exit 0, or 1
// before the first commit, when HEAD is none); nothing for any other answer (no repository).
struct WorkTreePlace {
  bool work_tree = false;           // inside the work tree (not its git folder)
  std::string prefix;               // the folder inside the work tree ("" or ending in "/")
  std::optional<std::string> head;  // HEAD's commit
};
inline constexpr std::string_view work_tree_place_args[] = {"rev-parse", "--is-inside-work-tree", "--show-prefix",
                                                            "-q", "--verify", "HEAD"};
std::optional<WorkTreePlace> work_tree_place_of(const process::CommandOutput& output);

// None for any failure, more than 2,000 status entries or 2 seconds passed. `place`: where the
// folder stands, as the caller's step already asked (else asked here).
rt::Task<std::optional<GitSnapshot>> git_change_snapshot(std::string folder,
                                                         std::optional<std::vector<std::string>> overrides,
                                                         std::optional<WorkTreePlace> place = std::nullopt);

// The checkpoint diff as the change list; not applicable when HEAD moved since the start.
DiffAnswer changes_from_checkpoint_diff(const GitSnapshot& start, const CheckpointDiff& diff);

// Paths whose status or signature changed; when HEAD moved, also what was dirty and is clean now.
std::optional<run::TaskChanges> changes_between_snapshots(const std::string& folder, const GitSnapshot& start,
                                                          const GitSnapshot& end);

// The first 200 by path, redacted, `truncated` past that; none for an empty map.
std::optional<run::TaskChanges> build_change_list(const std::map<std::string, std::string>& changes);

// The paths of `diff --numstat -z` records, in order.
std::vector<std::string> checkpoint_diff_paths(std::string_view numstat_z);

// The diff between the two checkpoints (the empty tree when there is no "before").
rt::Task<std::optional<CheckpointDiff>> checkpoint_diff(std::string folder, std::vector<std::string> overrides,
                                                        std::optional<std::string> before, std::string after,
                                                        std::optional<std::string> head);

// The files of the commits a run added on its branch (HEAD against the start snapshot's HEAD,
// the empty tree when there was none), as the change list of a run that left the tree clean.
rt::Task<std::optional<run::TaskChanges>> changes_from_run_commits(std::string folder, std::vector<std::string> overrides,
                                                                   GitSnapshot start);

}  // namespace pellakin::coding_git
