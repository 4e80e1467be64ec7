#include "engine/src/workspace/file_browser.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/stable_sort.hpp"
#include "base/fs/fd.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/workspace/folder_resolution.hpp"
#include "engine/src/workspace/workspace_paths.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::workspace {

namespace {

using dispatch::CommandReply;

constexpr std::size_t search_visit_cap = 100000;
constexpr int64_t search_default_limit = 100;
constexpr int64_t search_max_limit = 500;
constexpr std::size_t listing_read_cap = 20000;
constexpr std::size_t listing_reply_cap = 500;
constexpr std::size_t stat_path_cap = 50;

constexpr std::array<std::string_view, 7> search_types = {"any", "file", "dir", "text", "image", "audio", "video"};
constexpr std::array<std::string_view, 3> search_sorts = {"name", "modified", "size"};

// A directory stream over an open folder descriptor; closes both.
struct DirStream {
  DIR* dir = nullptr;
  explicit DirStream(int fd) : dir(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && !dir) ::close(fd);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir) ::closedir(dir);
  }
};

bool is_dot_name(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

struct SearchWalk {
  std::string_view query;
  std::string_view type;
  std::size_t visited = 0;
  std::vector<WorkspaceEntry> matches;

  bool passes_type(const struct stat& st, std::string_view rel) const {
    if (type == "any") return true;
    if (type == "file") return S_ISREG(st.st_mode);
    if (type == "dir") return S_ISDIR(st.st_mode);
    auto media = mime_by_extension(rel);
    if (type == "text") return S_ISREG(st.st_mode) && !media;
    return media && media->category == type;
  }

  // Folders are opened below their parent's descriptor without following links, so a folder
  // swapped for a link while the walk runs is not entered.
  void walk(int folder_fd, const std::string& prefix) {
    DirStream stream(folder_fd);
    if (!stream.dir) return;
    const int dfd = ::dirfd(stream.dir);
    while (dirent* d = ::readdir(stream.dir)) {
      if (is_dot_name(d->d_name)) continue;
      if (visited >= search_visit_cap) return;
      ++visited;
      struct stat st {};
      if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      const std::string_view name = d->d_name;
      const bool folder = S_ISDIR(st.st_mode);
      if (folder && (name == ".git" || name == "node_modules")) continue;
      std::string rel = prefix.empty() ? text::lossy_utf8(name) : prefix + "/" + text::lossy_utf8(name);
      if ((query.empty() || text::to_lower(rel).find(query) != std::string::npos) && passes_type(st, rel)) {
        matches.push_back(entry_from_stat(rel, st));
      }
      if (folder) walk(::openat(dfd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), rel);
    }
  }
};

Result<std::string> search_body(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                                std::string query, std::string type, std::string sort, int64_t limit) {
  auto root = resolve_workspace_folder(core, agent_id, thread_id);
  if (!root) return std::unexpected(root.error());
  const std::string needle = text::to_lower(text::trim(query));
  SearchWalk walk{needle, type};
  walk.walk(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "");
  auto& found = walk.matches;
  if (sort == "name") {
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (std::size_t i = 0; i < found.size(); ++i) keys.emplace_back(text::to_lower(found[i].name), i);
    stable_sort_by(keys, [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<WorkspaceEntry> sorted;
    sorted.reserve(found.size());
    for (auto& k : keys) sorted.push_back(std::move(found[k.second]));
    found = std::move(sorted);
  } else if (sort == "size") {
    stable_sort_by(found, [](const WorkspaceEntry& a, const WorkspaceEntry& b) {
      if (a.size && b.size) return *a.size > *b.size;
      return a.size.has_value() && !b.size.has_value();
    });
  } else {
    stable_sort_by(found, [](const WorkspaceEntry& a, const WorkspaceEntry& b) {
      if (a.modified_at && b.modified_at) return *a.modified_at > *b.modified_at;
      return a.modified_at.has_value() && !b.modified_at.has_value();
    });
  }
  const std::size_t cap = static_cast<std::size_t>(limit);
  const bool truncated = walk.visited >= search_visit_cap || found.size() > cap;
  if (found.size() > cap) found.resize(cap);
  return entry_list_json(found, truncated);
}

Result<std::string> list_body(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                              const std::optional<std::string>& path) {
  auto root = resolve_workspace_folder(core, agent_id, thread_id);
  if (!root) return std::unexpected(root.error());
  std::string folder = *root;
  if (path && !path->empty()) {
    auto resolved = resolve_workspace_path(*root, *path);
    if (!resolved) return std::unexpected(resolved.error());
    folder = std::move(*resolved);
  }
  DirStream stream(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!stream.dir) return fail("Not a folder");
  std::vector<WorkspaceEntry> entries;
  bool truncated = false;
  while (dirent* d = ::readdir(stream.dir)) {
    if (is_dot_name(d->d_name)) continue;
    if (entries.size() >= listing_read_cap) {
      truncated = true;
      break;
    }
    std::string name = text::lossy_utf8(d->d_name);
    std::error_code ec;
    auto target = std::filesystem::canonical(std::filesystem::path(folder) / d->d_name, ec);
    struct stat st {};
    if (ec || !inside_root(target.string(), *root) || ::stat(target.c_str(), &st) != 0) {
      entries.push_back(missing_entry(std::move(name)));
    } else {
      entries.push_back(entry_from_stat(std::move(name), st));
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(text::to_lower(entries[i].name), i);
  stable_sort_by(keys, [&](const auto& a, const auto& b) {
    const bool a_dir = entries[a.second].kind == "dir", b_dir = entries[b.second].kind == "dir";
    if (a_dir != b_dir) return a_dir;
    return a.first < b.first;
  });
  std::vector<WorkspaceEntry> sorted;
  for (std::size_t i = 0; i < keys.size() && sorted.size() < listing_reply_cap; ++i) {
    sorted.push_back(std::move(entries[keys[i].second]));
  }
  if (entries.size() > listing_reply_cap) truncated = true;
  return entry_list_json(sorted, truncated);
}

Result<std::string> stat_body(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                              const std::vector<std::string>& paths) {
  auto root = resolve_workspace_folder(core, agent_id, thread_id);
  if (!root) return std::unexpected(root.error());
  Json out = Json::array();
  for (const auto& p : paths) {
    WorkspaceEntry e = missing_entry(p);
    if (auto resolved = resolve_workspace_path(*root, p)) {
      struct stat st {};
      if (::stat(resolved->c_str(), &st) == 0) e = entry_from_stat(p, st);
    }
    out.push_back(workspace_entry_json(e, "path"));
  }
  return json::write(out);
}

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

rt::Task<CommandReply> search_workspace_files_command(dispatch::CommandContext ctx, SearchWorkspaceFilesRequest r) {
  std::string kind = r.type.value_or("any");
  if (!one_of(kind, search_types)) co_return std::unexpected(std::string("Invalid file type"));
  std::string order = r.sort.value_or("name");
  if (!one_of(order, search_sorts)) co_return std::unexpected(std::string("Invalid sort"));
  const int64_t cap = r.limit.has_value() ? std::clamp<int64_t>(*r.limit, 1, search_max_limit) : search_default_limit;
  // Named first: g++ 12 destroys a temporary inside a co_await twice.
  auto blocking_job0 = rt::run_blocking([core = ctx.core, id = std::move(r.agent_id), thread = r.thread_id,
                                         q = r.query.value_or(""), kind = std::move(kind), order = std::move(order),
                                         cap] { return search_body(*core, id, thread, q, kind, order, cap); });
  co_return co_await std::move(blocking_job0);
}

rt::Task<CommandReply> list_workspace_dir_command(dispatch::CommandContext ctx, ListWorkspaceDirRequest r) {
  // Named first: g++ 12 destroys a temporary inside a co_await twice.
  auto blocking_job1 = rt::run_blocking([core = ctx.core, id = std::move(r.agent_id), thread = r.thread_id,
                                         p = std::move(r.path)] { return list_body(*core, id, thread, p); });
  co_return co_await std::move(blocking_job1);
}

rt::Task<CommandReply> stat_workspace_paths_command(dispatch::CommandContext ctx, StatWorkspacePathsRequest r) {
  if (r.paths.size() > stat_path_cap) co_return std::unexpected(std::string("Too many paths"));
  // No file system takes a longer one: it is not stated, nor echoed back whole.
  for (const auto& p : r.paths)
    if (p.size() > PATH_MAX)
      co_return std::unexpected(fmt::format("Path {} is too long (at most {} bytes)", text::quoted_value(p), PATH_MAX));
  // Named first: g++ 12 destroys a temporary inside a co_await twice.
  auto blocking_job2 = rt::run_blocking([core = ctx.core, id = std::move(r.agent_id), thread = r.thread_id,
                                         list = std::move(r.paths)] { return stat_body(*core, id, thread, list); });
  co_return co_await std::move(blocking_job2);
}

}  // namespace pellakin::workspace
