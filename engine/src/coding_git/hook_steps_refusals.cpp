#include "engine/src/coding_git/hook_steps_refusals.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

#include "base/text/line_split.hpp"
#include "engine/src/agent_record/folder_rules.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/credential_stores.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/refused_writes.hpp"

namespace pellakin::coding_git {

namespace {

// The words a program says for a write a read-only mount refused, and for a socket it could not
// reach (none there in the walls' own `/tmp`, refused by their socket rules).
constexpr std::string_view write_refused[] = {"Read-only file system", "EROFS"};
constexpr std::string_view socket_refused[] = {"No such file or directory", "Permission denied", "ENOENT", "EACCES"};

// Where a line first says one of `signs`; npos when it says none.
std::size_t said_at(std::string_view line, std::span<const std::string_view> signs) {
  std::size_t at = std::string_view::npos;
  for (auto sign : signs) at = std::min(at, line.find(sign));
  return at;
}

// The absolute paths a line names: from a "/" at a word's start to the next space, quote or
// colon-and-space, with closing punctuation dropped.
std::vector<std::string> paths_named(std::string_view line) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '/' || (i > 0 && std::string_view(" \t\"'`(=[<").find(line[i - 1]) == std::string_view::npos)) continue;
    std::size_t end = i;
    while (end < line.size() && std::string_view(" \t\"'`)]>,;").find(line[end]) == std::string_view::npos) {
      if (line[end] == ':' && (end + 1 == line.size() || line[end + 1] == ' ')) break;
      ++end;
    }
    std::string path(line.substr(i, end - i));
    while (path.size() > 1 && (path.back() == '.' || path.back() == ':')) path.pop_back();
    if (path.size() > 1) paths.push_back(std::move(path));
    i = end;
  }
  return paths;
}

// Whether the user (whom the engine runs as) may make or change `path` on the host: its folder
// is there, on a writable file system, writable to the user, and the path itself no folder.
bool host_lets_write(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  const std::filesystem::path folder = path.parent_path();
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0 || (fs.f_flag & ST_RDONLY)) return false;
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// A socket the user may connect to on the host.
bool host_socket(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::access(path.c_str(), W_OK) == 0;
}

// What the user can do for a path in `folder`: add it to the agent's folders, unless it is one a
// folder may not be (the system's `/tmp`, whose files a run sees only as its own); a socket there
// may be added by itself.
std::string road_for(const std::filesystem::path& folder, std::string_view to_do, bool socket = false) {
  if (agent::is_system_folder(folder) && socket)
    return fmt::format("{} is a system folder, which cannot be one of the agent's folders, so add the socket itself "
                       "to them to let its hooks reach it",
                       folder.string());
  if (agent::is_system_folder(folder))
    return fmt::format("{} is a system folder, which cannot be one of the agent's folders, so keep it in a folder "
                       "of your own and add that one to the agent's folders",
                       folder.string());
  return fmt::format("add {} to the agent's folders to let its hooks {}", folder.string(), to_do);
}

}  // namespace

std::optional<std::string> walls_refusal(std::string_view hook, std::string_view output) {
  for (std::string_view line : text::split_lines(output)) {
    const std::size_t write_at = said_at(line, write_refused), socket_at = said_at(line, socket_refused);
    const bool write = write_at != std::string_view::npos, socket = socket_at != std::string_view::npos;
    if (!write && !socket) continue;
    // The path the error is about stands nearest before its words ("sh: 2: cannot create
    // /home/u/log: Read-only file system", after the script's own name); then any other.
    std::vector<std::string> named_paths = paths_named(line.substr(0, std::min(write_at, socket_at)));
    std::reverse(named_paths.begin(), named_paths.end());
    for (auto& after : paths_named(line.substr(std::min(write_at, socket_at)))) named_paths.push_back(std::move(after));
    for (const auto& named : named_paths) {
      const std::filesystem::path path = std::filesystem::path(named).lexically_normal();
      const std::filesystem::path folder = path.parent_path();
      if (socket && host_socket(path))
        return fmt::format("The {} hook could not connect to the socket {}: this agent's runs, whose walls the hooks "
                           "run in, may not reach it; {}.",
                           hook, path.string(), road_for(folder, "reach it", true));
      if (write && host_lets_write(path))
        return fmt::format("The {} hook could not write {}: this agent's runs, whose walls the hooks run in, may not "
                           "write there; {}.",
                           hook, path.string(), road_for(folder, "write there"));
    }
  }
  return std::nullopt;
}

std::optional<std::string> layered_write(std::string_view hook, const std::string& home, const std::string& layer,
                                         std::filesystem::file_time_type since) {
  namespace stdfs = std::filesystem;
  std::size_t seen = 0;
  // A folder the walls hide whole is in the layer only as a stand-in (mode 0) or, where the home
  // lacks it, a folder of the agent's own (kubectl's ~/.kube/cache), as its caches are.
  sandbox::SandboxRequest req;
  req.home = home;
  std::vector<std::string> own;
  for (const auto& folder : sandbox::credential_stores(req).folders)
    if (folder.size() > home.size() + 1 && folder.starts_with(home) && folder[home.size()] == '/')
      own.push_back(folder.substr(home.size() + 1));
  const auto below = [](const std::string& r, std::string_view c) {
    return r.starts_with(c) && (r.size() == c.size() || r[c.size()] == '/');
  };
  // A hook that started beside a run of its agent's writes an upper folder of its own.
  for (const stdfs::path upper : sandbox::layer_upper_folders(layer)) {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(upper, stdfs::directory_options::skip_permission_denied, ec);
         !ec && it != stdfs::recursive_directory_iterator() && ++seen < 4096; it.increment(ec)) {
      const stdfs::path rel = it->path().lexically_relative(upper);
      const std::string first = rel.begin() == rel.end() ? std::string() : rel.begin()->string();
      const std::string r = rel.string();
      // The caches are the agent's own by design: a hook's downloads and logs belong there.
      const bool cache =
          std::any_of(sandbox::kLayeredCacheFolders.begin(), sandbox::kLayeredCacheFolders.end(),
                      [&](std::string_view c) { return below(r, c); }) ||
          std::any_of(own.begin(), own.end(), [&](const std::string& c) { return below(r, c); }) || first == ".claude" ||
          first == ".local";
      if (it->is_directory(ec)) {
        if (cache) it.disable_recursion_pending();
        continue;
      }
      if (cache || !it->is_regular_file(ec) || it->last_write_time(ec) < since) continue;
      const stdfs::path path = stdfs::path(home) / rel;
      return fmt::format("The {} hook could not write {}: this agent's runs, whose walls the hooks run in, may not "
                         "write there; {}.",
                         hook, path.string(), road_for(path.parent_path(), "write there"));
    }
  }
  return std::nullopt;
}

std::string hook_left_running(std::string_view hook, const std::vector<std::string>& names) {
  return fmt::format("The sandbox ended {}, since nothing a hook in the sandbox starts outlives it; a hook's server "
                     "or watcher keeps running only with this agent's sandbox off.",
                     sandbox::programs_left_running(names.size(), names, fmt::format("the {} hook", hook)));
}

}  // namespace pellakin::coding_git
