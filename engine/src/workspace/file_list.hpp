#pragma once
// The file list of a chat's folder for quick-open: from git when the folder is in a work tree
// (tracked and unignored untracked files), else from a bounded walk; kept in a process-wide
// cache and rebuilt only when a cheap stamp of the folder changes.
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/workspace/fuzzy_rank.hpp"

namespace pellakin::workspace {

using FileList = std::shared_ptr<const std::vector<FileEntry>>;

inline constexpr std::size_t max_listed_files = 25000;
inline constexpr int max_walk_depth = 12;
inline constexpr std::size_t file_cache_capacity = 16;
inline constexpr std::chrono::seconds file_cache_idle{900};

struct FolderStamp {
  std::string head;  // git's HEAD commit, empty for a walked folder
  std::optional<timespec> mtime;  // the git index's, or the walked folder's own
  bool operator==(const FolderStamp& o) const;
};

struct WorkspaceCacheEntry {
  FolderStamp stamp;
  std::chrono::steady_clock::time_point last_used;
  FileList files;
  bool from_git = false;
};

// The process-wide cache, keyed by canonical folder; its lock is held only for map work.
struct WorkspaceFileCache {
  std::mutex lock;
  std::map<std::string, WorkspaceCacheEntry> entries;
};
WorkspaceFileCache& workspace_file_cache();

// Removes a folder's entry (after a run changed it); the removed entry, if any.
std::optional<WorkspaceCacheEntry> workspace_cache_remove(const std::string& folder);
// Drops the entries idle for 900 seconds or more (freed after the lock is let go); how many.
std::size_t workspace_cache_prune(std::chrono::steady_clock::time_point now);

FolderStamp plain_folder_stamp(const std::string& folder);

// Files below `folder` down to 12 levels, folders by name, no links, the dependency and build
// folders skipped; at most 25000 in all.
void walk_workspace_files(const std::string& root, const std::string& folder, int depth, std::vector<FileEntry>& out);

// The folder's list: the cached one while its stamp holds, else rebuilt and stored.
rt::Task<FileList> load_workspace_files(std::string folder);

}  // namespace pellakin::workspace
