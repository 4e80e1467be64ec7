#include "engine/src/sandbox/profile_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include "base/fs/regular_file.hpp"
#include "base/process/process.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/git_protection.hpp"
#include "engine/src/sandbox/git_protection_excludes.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/profile_rules.hpp"

namespace pellakin::sandbox {

namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name already there, even a link, is left as it is (the sandbox holds what it finds).
void make_file(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) ::unlink(path.c_str());
  ::close(fd);
}

// The project's own folder: made as the user's programs make theirs (under their umask, not
// private as ours), and the user's where a root engine makes it in another user's folder.
void make_project_folder(const std::string& path, const std::string& root) {
  struct stat above {};
  if (::stat(root.c_str(), &above) != 0 || ::mkdir(path.c_str(), 0700) != 0) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fchmod(fd, process::children_mode(0777));
  if (::geteuid() == 0) (void)::fchown(fd, above.st_uid, above.st_gid);
  ::close(fd);
}

// A file of the project's, made as make_project_folder makes a folder.
void make_project_file(const std::string& path, const std::string& root, std::string_view content) {
  struct stat above {};
  if (::stat(root.c_str(), &above) != 0) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, process::children_mode(0666));
  if (::geteuid() == 0) (void)::fchown(fd, above.st_uid, above.st_gid);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) (void)::unlink(path.c_str());
  ::close(fd);
}

// The loose file of a branch only packed-refs holds, with the value it holds there, so that the
// walls hold it by name (git reads a loose ref before the packed one; both hold the same).
void make_loose_branch(const std::string& ref_file) {
  const auto refs = ref_file.find("/refs/heads/");
  struct stat st {};
  if (refs == std::string::npos || ::lstat(ref_file.c_str(), &st) == 0) return;
  const std::string git_folder = ref_file.substr(0, refs), name = ref_file.substr(refs + 1);
  auto packed = fs::read_regular_file_within(join_path(git_folder, "packed-refs"), 64 << 20);
  if (!packed || !*packed) return;
  std::string_view rest = **packed;
  std::string value;
  while (!rest.empty() && value.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == name && line[0] != '#' && line[0] != '^')
      value = std::string(line.substr(0, space));
  }
  if (value.empty() || value.find_first_not_of("0123456789abcdef") != std::string::npos) return;
  // Below the git folder by real folders only: a run may have made "refs" or "heads" a link.
  int at = ::open(git_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string_view path = name;
  for (auto slash = path.find('/'); at >= 0 && slash != std::string_view::npos; slash = path.find('/')) {
    const int next = ::openat(at, std::string(path.substr(0, slash)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
    path.remove_prefix(slash + 1);
  }
  if (at < 0) return;
  struct stat folder {};
  const int fd = ::fstat(at, &folder) == 0
                     ? ::openat(at, std::string(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)
                     : -1;
  ::close(at);
  if (fd < 0) return;
  if (::geteuid() == 0) (void)::fchown(fd, folder.st_uid, folder.st_gid);
  value.push_back('\n');
  const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  // Half a ref is no ref: git would refuse the branch.
  if (!written) (void)::unlink(ref_file.c_str());
}

}  // namespace

bool is_made_mcp_placeholder(const std::string& file) {
  auto text = fs::read_regular_file_within(file, 4096);
  return text && *text && **text == kNoMcpServers;
}

namespace {
std::atomic<uint64_t> removals{0};
}  // namespace

uint64_t stand_ins_removals() { return removals.load(); }

void remove_settings_stand_ins(const std::string& root, std::time_t made_since) {
  if (!is_folder(root)) return;
  // Only an empty folder goes (rmdir refuses any other), and only one made since: an empty one
  // the user keeps there is the user's.
  for (auto name : kRootSettingsFolders) {
    const std::string folder = join_path(root, name);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ctime >= made_since)
      (void)::rmdir(folder.c_str());
  }
  for (auto name : kRootSettingsFiles) {
    const std::string file = join_path(root, name);
    struct stat st {};
    // An older one may be a file of the user's with the same text, tracked in git.
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_ctime >= made_since &&
        is_made_mcp_placeholder(file))
      (void)::unlink(file.c_str());
  }
  exclude_root_placeholders(root);
  // After the removal: walls made before it, or while it went on, are made again.
  ++removals;
}

namespace {

struct Holds {
  int count = 0;
  std::time_t since = 0;  // when the first of the overlapping holds began
};

// Process-wide: the stand-ins are one set of files whoever holds them.
std::mutex holds_lock;
std::map<std::string, Holds>& holds() {
  static std::map<std::string, Holds> by_root;
  return by_root;
}

}  // namespace

StandInsHold::StandInsHold(std::string root) : root_(root.empty() ? root : canonicalize_lenient(root)) {
  // By the folder's real path: a turn names it as the agent's settings do, a press as git does.
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_.empty()) return;
  // A second before now: the clock's seconds are whole, a stand-in made this second counts.
  const std::time_t since = std::time(nullptr) - 1;
  std::lock_guard lock(holds_lock);
  Holds& h = holds()[root_];
  if (h.count++ == 0) h.since = since;
}

StandInsHold::~StandInsHold() { end(false); }

void StandInsHold::end_and_clear() { end(true); }

void StandInsHold::end(bool clear) {
  if (root_.empty()) return;
  // Under the lock: a hold that starts meanwhile waits, and its walls then make the names again.
  std::lock_guard lock(holds_lock);
  auto it = holds().find(root_);
  if (it != holds().end() && --it->second.count == 0) {
    if (clear) remove_settings_stand_ins(root_, it->second.since);
    holds().erase(it);
  }
  root_.clear();
}

bool held_stand_in(const std::string& file) {
  const std::string_view name = last_component(file);
  if (std::find(kRootSettingsFiles.begin(), kRootSettingsFiles.end(), name) == kRootSettingsFiles.end()) return false;
  auto root = parent_folder(file);
  if (!root) return false;
  std::string key = canonicalize_lenient(*root);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  {
    std::lock_guard lock(holds_lock);
    if (!holds().contains(key)) return false;
  }
  return is_made_mcp_placeholder(file);
}

std::vector<std::string> held_stand_ins_below(const std::string& folder) {
  std::string top = canonicalize_lenient(folder);
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  std::vector<std::string> roots;
  {
    std::lock_guard lock(holds_lock);
    for (const auto& [root, h] : holds())
      if (root == top || (root.starts_with(top) && (top == "/" || root[top.size()] == '/'))) roots.push_back(root);
  }
  std::vector<std::string> out;
  for (const auto& root : roots)
    for (auto name : kRootSettingsFiles)
      if (const std::string file = join_path(root, name); is_made_mcp_placeholder(file)) out.push_back(file);
  return out;
}

void make_protected_names(const SandboxRequest& req) {
  for (const auto& file : req.other_checkout_files) make_loose_branch(file);
  const auto claude = claude_dirs(req);
  for (const auto& c : claude) {
    (void)::mkdir(c.c_str(), 0700);
    if (!is_folder(c)) continue;
    for (auto name : kClaudeConfigFolders) (void)::mkdir(join_path(c, name).c_str(), 0700);
    // The broad profile holds the histories but the roots' own: those are made to be found.
    const std::string projects = join_path(c, "projects");
    (void)::mkdir(projects.c_str(), 0700);
    for (const auto& r : req.roots) {
      auto [name, cut] = claude_project_folder_name(r);
      if (!cut) (void)::mkdir(join_path(projects, name).c_str(), 0700);
    }
    for (auto name : kClaudeConfigFiles) {
      // Key bindings run nothing; an empty file of them would only be an error to claude.
      if (name == "keybindings.json") continue;
      make_file(join_path(c, name), name.ends_with(".json") ? "{}\n" : "");
    }
  }
  // claude's own state file, which the run gets a copy of: one made later would be the run's.
  if (is_folder(req.home)) make_file(join_path(req.home, ".claude.json"), "{}\n");
  std::vector<std::string> placeholders = make_git_placeholders(req);
  // With the home in a root (a dotfiles repository), these are files of the engine's in its work
  // tree: listed while they are as made here.
  placeholders.push_back(join_path(req.home, ".claude.json"));
  for (const auto& c : claude)
    for (auto name : kClaudeConfigFiles) placeholders.push_back(join_path(c, name));
  // The repository of each folder the settings stand-ins are made in, held or not by these walls
  // (a script's or a hook's hold none): each stand-in made gets its line.
  SandboxRequest listing = req;
  std::vector<std::pair<std::string, std::string>> folders, files;  // each with its root
  for (const auto& r : settings_folders_holders(req)) {
    if (!is_folder(r)) continue;
    if (auto repo = work_tree_repository(r)) listing.git_folders.push_back(*repo);
    for (auto name : kRootSettingsFolders) folders.emplace_back(join_path(r, name), r);
    for (auto name : kRootSettingsFiles) files.emplace_back(join_path(r, name), r);
  }
  // Their lines first: a git status meanwhile would list a stand-in made before its line.
  auto paths = [](const auto& named) {
    std::vector<std::string> out;
    for (const auto& [path, root] : named) out.push_back(path);
    return out;
  };
  exclude_before_making(listing, paths(folders), paths(files));
  for (const auto& [folder, root] : folders) {
    placeholders.push_back(folder);
    make_project_folder(folder, root);
  }
  for (const auto& [file, root] : files) {
    placeholders.push_back(file);
    make_project_file(file, root, kNoMcpServers);
  }
  // In a repository, what was made in its work tree is kept out of git's view: the walls hold
  // each name, so a hook's `git stash -u` could not take it away, and none is the project's.
  exclude_placeholders(listing, placeholders);
  make_cache_layers(req);
}

}  // namespace pellakin::sandbox
