#pragma once
// What a run changed in a folder without git: a walk of the folder before the turn (with content
// digests of small files) compared with one after it. Both read the disk: call them on the
// blocking pool.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pellakin::pipeline {

struct SnapshotEntry {
  unsigned __int128 mtime_ns = 0;  // 0 when the system gives none or it lies before 1970
  std::optional<std::string> link;  // a symbolic link's target (empty when unreadable)
  uint64_t size = 0;
  std::optional<std::array<uint8_t, 32>> digest;
  bool operator==(const SnapshotEntry&) const = default;
};

struct WorkspaceSnapshot {
  std::map<std::string, SnapshotEntry> entries;  // by relative path, "/" separated
  bool truncated = false;                        // the walk stopped before seeing everything
};

// Path to status word ("added", "modified", "deleted"), in byte order of the path.
using ChangeMap = std::map<std::string, std::string>;
struct FolderChanges {
  ChangeMap changes;
  bool truncated = false;  // one of the walks stopped early
};

struct WalkLimits {
  std::chrono::seconds walk_time{3};
  std::size_t entries = 20000;
  uint64_t digest_file = 2 * 1024 * 1024;
  uint64_t digest_total = 64 * 1024 * 1024;
  std::chrono::milliseconds digest_time{1500};
};

// Files and links of the folder, never entering build and tool folders (".git", "node_modules",
// ...), ".DS_Store" files and names that are not UTF-8 left out.
WorkspaceSnapshot workspace_snapshot(const std::filesystem::path& folder, bool digests, const WalkLimits& limits = {});

// SHA-256 of a file of at most 2 MiB; nothing when it is larger or cannot be read.
std::optional<std::array<uint8_t, 32>> file_digest(const std::filesystem::path& file, uint64_t limit = 2 * 1024 * 1024);

// A walk now against the one before: changed files (by digest where one was taken), added and
// deleted ones only when neither walk stopped early.
FolderChanges workspace_changes(const std::filesystem::path& folder, const WorkspaceSnapshot& before,
                                const WalkLimits& limits = {});

}  // namespace pellakin::pipeline
