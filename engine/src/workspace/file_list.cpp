#include "engine/src/workspace/file_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "base/process/command_output.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::workspace {

namespace {

using ListClock = std::chrono::steady_clock;
constexpr std::chrono::seconds git_listing_limit{20};

std::optional<timespec> modification_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

rt::Task<FolderStamp> git_folder_stamp(std::string folder, std::vector<std::string> options) {
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  std::vector<std::string> head_args{"rev-parse", "-q", "--verify", "HEAD"};
  std::vector<std::string> index_args{"rev-parse", "--git-path", "index"};
  auto head_run = coding_git::git_output_text(folder, options, std::move(head_args));
  auto index_run = coding_git::git_output_text(folder, options, std::move(index_args));
  auto [head, index] = co_await rt::all(std::move(head_run), std::move(index_run));
  FolderStamp stamp;
  if (head) stamp.head = std::string(text::trim(*head));
  if (index) {
    std::string path(text::trim(*index));
    if (!path.starts_with('/')) path = folder + "/" + path;
    stamp.mtime = modification_time(path);
  }
  co_return stamp;
}

struct GitListing {
  std::vector<FileEntry> files;
  FolderStamp stamp;
};

rt::Task<std::optional<GitListing>> list_git_files(std::string folder) {
  auto options_run = coding_git::git_filter_config(folder);
  auto options = co_await std::move(options_run);
  if (!options) co_return std::nullopt;
  std::vector<std::string> inside_args{"rev-parse", "--is-inside-work-tree"};
  auto inside_run = coding_git::git_output_text(folder, *options, std::move(inside_args));
  auto inside = co_await std::move(inside_run);
  if (!inside || text::trim(*inside) != "true") co_return std::nullopt;
  // Stamped before listing, so a change made while git lists shows at the next call.
  auto stamp_run = git_folder_stamp(folder, *options);
  FolderStamp stamp = co_await std::move(stamp_run);
  process::Command command = coding_git::git_command(folder, *options, false);
  command.args({"ls-files", "-co", "--exclude-standard", "-z"});
  auto listing_run = process::command_output(std::move(command), git_listing_limit);
  auto listed = co_await std::move(listing_run);
  if (!listed || !listed->success()) co_return std::nullopt;
  GitListing out;
  out.stamp = std::move(stamp);
  std::unordered_set<std::string_view> seen;
  std::string_view rest = listed->out;
  while (!rest.empty() && out.files.size() < max_listed_files) {
    const std::size_t nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (piece.empty() || !seen.insert(piece).second) continue;
    out.files.push_back(make_file_entry(std::string(piece)));
  }
  co_return out;
}

void store_list(const std::string& folder, WorkspaceCacheEntry entry) {
  auto& cache = workspace_file_cache();
  std::lock_guard held(cache.lock);
  if (cache.entries.size() >= file_cache_capacity && !cache.entries.contains(folder)) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    cache.entries.erase(oldest);
  }
  cache.entries[folder] = std::move(entry);
}

}  // namespace

bool FolderStamp::operator==(const FolderStamp& o) const {
  if (head != o.head || mtime.has_value() != o.mtime.has_value()) return false;
  return !mtime || (mtime->tv_sec == o.mtime->tv_sec && mtime->tv_nsec == o.mtime->tv_nsec);
}

WorkspaceFileCache& workspace_file_cache() {
  // Never destroyed: detached runtime threads may still use it while the process exits.
  static auto* cache = new WorkspaceFileCache;
  return *cache;
}

std::optional<WorkspaceCacheEntry> workspace_cache_remove(const std::string& folder) {
  auto& cache = workspace_file_cache();
  std::lock_guard held(cache.lock);
  auto it = cache.entries.find(folder);
  if (it == cache.entries.end()) return std::nullopt;
  WorkspaceCacheEntry removed = std::move(it->second);
  cache.entries.erase(it);
  return removed;
}

std::size_t workspace_cache_prune(ListClock::time_point now) {
  auto& cache = workspace_file_cache();
  std::vector<WorkspaceCacheEntry> dropped;
  {
    std::lock_guard held(cache.lock);
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
      if (now - it->second.last_used >= file_cache_idle) {
        dropped.push_back(std::move(it->second));
        it = cache.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  return dropped.size();
}

FolderStamp plain_folder_stamp(const std::string& folder) { return FolderStamp{{}, modification_time(folder)}; }

void walk_workspace_files(const std::string& root, const std::string& folder, int depth, std::vector<FileEntry>& out) {
  if (depth > max_walk_depth || out.size() >= max_listed_files) return;
  std::vector<std::pair<std::string, unsigned char>> names;
  {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* d = ::readdir(dir)) {
      std::string_view n = d->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(std::string(n), d->d_type);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const auto& [name, type_hint] : names) {
    if (out.size() >= max_listed_files) return;
    const std::string full = folder + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (name == ".git" || name == "node_modules" || name == "target" || name == "dist" || name == "build" ||
          name == ".venv") {
        continue;
      }
      walk_workspace_files(root, full, depth + 1, out);
    } else if (S_ISREG(st.st_mode)) {
      std::string rel = text::lossy_utf8(std::string_view(full).substr(root.size() + 1));
      std::replace(rel.begin(), rel.end(), '\\', '/');
      out.push_back(make_file_entry(std::move(rel)));
    }
  }
}

rt::Task<FileList> load_workspace_files(std::string folder) {
  std::optional<FolderStamp> cached_stamp;
  bool cached_from_git = false;
  {
    auto& cache = workspace_file_cache();
    const auto now = ListClock::now();
    std::lock_guard held(cache.lock);
    std::erase_if(cache.entries, [&](const auto& e) { return now - e.second.last_used >= file_cache_idle; });
    if (auto it = cache.entries.find(folder); it != cache.entries.end()) {
      cached_stamp = it->second.stamp;
      cached_from_git = it->second.from_git;
    }
  }
  if (cached_stamp) {
    std::optional<FolderStamp> fresh;
    if (cached_from_git) {
      auto options_run = coding_git::git_filter_config(folder);
      if (auto options = co_await std::move(options_run)) {
        auto stamp_run = git_folder_stamp(folder, *options);
        fresh = co_await std::move(stamp_run);
      }
    } else {
      fresh = plain_folder_stamp(folder);
    }
    FileList current;
    if (fresh && *fresh == *cached_stamp) {
      auto& cache = workspace_file_cache();
      std::lock_guard held(cache.lock);
      if (auto it = cache.entries.find(folder); it != cache.entries.end()) {
        it->second.last_used = ListClock::now();
        current = it->second.files;
      }
    }
    if (current) co_return current;
  }

  WorkspaceCacheEntry entry;
  auto git_run = list_git_files(folder);
  if (auto listed = co_await std::move(git_run)) {
    entry.files = std::make_shared<const std::vector<FileEntry>>(std::move(listed->files));
    entry.stamp = std::move(listed->stamp);
    entry.from_git = true;
  } else {
    // Named first: g++ 12 destroys a temporary inside a co_await twice.
    auto blocking_job0 = rt::run_blocking([folder] {
      std::vector<FileEntry> files;
      walk_workspace_files(folder, folder, 0, files);
      return files;
    });
    auto walked = co_await std::move(blocking_job0);
    entry.files = std::make_shared<const std::vector<FileEntry>>(walked ? std::move(*walked) : std::vector<FileEntry>{});
    entry.stamp = plain_folder_stamp(folder);
  }
  entry.last_used = ListClock::now();
  FileList files = entry.files;
  store_list(folder, std::move(entry));
  co_return files;
}

}  // namespace pellakin::workspace
