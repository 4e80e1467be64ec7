#include "engine/src/sandbox/git_protection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <system_error>

#include "base/fs/file_info.hpp"
#include "base/fs/regular_file.hpp"
#include "base/process/process.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::sandbox {

namespace {

bool name_exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_real_folder(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_at(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool is_git_folder(const std::string& p) { return is_real_folder(p) && is_regular_at(join_path(p, "HEAD")); }

bool is_bare_repository(const std::string& p) {
  return is_git_folder(p) && is_real_folder(join_path(p, "objects")) && is_real_folder(join_path(p, "refs"));
}

namespace {

std::vector<std::string> sub_folders(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : fs::folder_names(folder)) {
    std::string path = join_path(folder, name);
    if (is_real_folder(path)) out.push_back(std::move(path));
  }
  return out;
}

void add_unique(std::vector<std::string>& to, const std::string& path) {
  if (std::none_of(to.begin(), to.end(), [&](const std::string& p) { return same_path(p, path); })) to.push_back(path);
}

// The submodules' git folders below `modules`: a submodule's name may hold slashes, so folders
// that are not git folders are searched on, to a bounded depth.
void module_git_folders(const std::string& modules, int depth, std::vector<std::string>& out) {
  if (depth > 8) return;
  for (const auto& sub : sub_folders(modules)) {
    if (is_git_folder(sub)) {
      out.push_back(sub);
    } else {
      module_git_folders(sub, depth + 1, out);
    }
  }
}

}  // namespace

std::vector<std::string> git_folders_of_listed(const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  std::vector<std::string> todo = listed;
  while (!todo.empty() && out.size() < 4096) {
    std::string g = todo.back();
    todo.pop_back();
    if (!is_real_folder(g) || std::any_of(out.begin(), out.end(), [&](const std::string& p) { return same_path(p, g); }))
      continue;
    out.push_back(g);
    std::vector<std::string> found;
    module_git_folders(join_path(g, "modules"), 0, found);
    for (const auto& w : sub_folders(join_path(g, "worktrees"))) found.push_back(w);
    todo.insert(todo.end(), found.rbegin(), found.rend());
  }
  return out;
}

namespace {

std::string expand_include(const std::string& value, const std::string& config_file, const std::string& home) {
  if (value.starts_with("~/")) return join_path(home, value.substr(2));
  if (value.starts_with("/")) return value;
  std::string folder = parent_folder(config_file).value_or("/");
  return join_path(folder, value);
}

// The keys the walls ask of a configuration file, each caller a pattern of its own (git's
// --get-regexp, matched against the key as git writes it, section and name in lower case).
constexpr std::string_view kIncludeKeys = "^include(if\\..*)?\\.path$";
constexpr std::string_view kIgnoreFileKeys = "^core\\.(excludesfile|attributesfile)$";
constexpr std::string_view kHookFolderKeys = "^(core\\.hookspath|init\\.templatedir)$";
constexpr std::string_view kHelperKeys = "^credential\\..*helper$";
constexpr std::string_view kAskedKeys[] = {kIncludeKeys, kIgnoreFileKeys, kHookFolderKeys, kHelperKeys};

using Entries = std::vector<GitConfigFileEntry>;

// The entries whose keys match `keys` of one configuration file as git reads it, its includes
// not followed: of `text` given on its standard input (the entries then belong to exactly these
// bytes), else of the file itself.
Entries config_entries_of(const std::string& file, const std::optional<std::string>& text, const std::string& keys) {
  return git_config_file_entries(file, text, {"--get-regexp", keys}).value_or(Entries{});
}

// The values (none empty) of the entries whose keys match `keys`.
std::vector<std::string> values_matching(const Entries& entries, std::string_view keys) {
  const std::regex pattern{std::string(keys), std::regex::extended | std::regex::nosubs};
  std::vector<std::string> values;
  for (const auto& e : entries)
    if (!e.value.empty() && std::regex_search(e.key, pattern)) values.push_back(e.value);
  return values;
}

// Every key the walls ask, in one question: git is asked once for each text of a file.
const std::string& every_asked_key() {
  static const std::string all = [] {
    std::string joined;
    for (std::string_view keys : kAskedKeys) {
      // Each pattern is anchored at both ends; the union holds their middles.
      if (!joined.empty()) joined += '|';
      joined += "(" + std::string(keys.substr(1, keys.size() - 2)) + ")";
    }
    return "^(" + joined + ")$";
  }();
  return all;
}

// The entries of a file, kept with the text they were read from: each walls' making reads the
// same few files, and a git started for each costs more than the rest of the walls. A text that
// differs in any byte is given to git again.
struct KeptEntries {
  std::mutex lock;
  std::map<std::string, Entries> by_text;
};

// The values of `keys`, one of `kAskedKeys`.
std::vector<std::string> file_config_values(const std::string& file, std::string_view keys) {
  static auto* kept = new KeptEntries();
  constexpr std::size_t most_bytes = 1 << 20, most_texts = 256;
  auto read = fs::read_regular_file_within(file, most_bytes);
  if (!read || !*read) return values_matching(config_entries_of(file, std::nullopt, every_asked_key()), keys);
  const std::string& text = **read;
  {
    std::lock_guard held(kept->lock);
    if (auto it = kept->by_text.find(text); it != kept->by_text.end()) return values_matching(it->second, keys);
  }
  auto entries = config_entries_of(file, text, every_asked_key());
  auto values = values_matching(entries, keys);
  std::lock_guard held(kept->lock);
  if (kept->by_text.size() >= most_texts) kept->by_text.clear();
  kept->by_text.emplace(text, std::move(entries));
  return values;
}

// The "include.path" and "includeIf.*.path" values of one configuration file.
std::vector<std::string> file_include_values(const std::string& file) {
  return file_config_values(file, kIncludeKeys);
}

void follow_includes(const std::string& file, const std::string& home, int depth, std::vector<std::string>& out) {
  if (depth > 5 || !is_regular_at(file)) return;
  for (const auto& value : file_include_values(file)) {
    std::string target = canonicalize_lenient(normalize_lexically(expand_include(value, file, home)));
    if (std::any_of(out.begin(), out.end(), [&](const std::string& p) { return same_path(p, target); })) continue;
    out.push_back(target);
    follow_includes(target, home, depth + 1, out);
  }
}


// A git folder that is its own repository's (not a linked worktree's): its "commondir" would be
// followed by every git run there.
bool own_common_folder(const std::string& g) {
  return std::string_view(parent_folder(g).value_or("")).ends_with("/worktrees") == false;
}

}  // namespace

std::vector<std::string> users_git_configs(const std::string& home, const std::optional<std::string>& config_folder) {
  std::vector<std::string> out{join_path(home, ".gitconfig"), join_path(home, ".config/git/config")};
  if (config_folder) out.push_back(join_path(*config_folder, "git/config"));
  out.emplace_back("/etc/gitconfig");
  return out;
}

std::vector<std::string> git_config_includes(const std::string& config_file, const std::string& home) {
  std::vector<std::string> out;
  follow_includes(config_file, home, 0, out);
  return out;
}

std::optional<std::string> git_config_file_output(const std::string& file, const std::optional<std::string>& text,
                                                  const std::vector<std::string>& query) {
  auto git = rt::find_system_program("git");
  if (!git) return std::nullopt;
  process::RunOptions options;
  options.timeout = std::chrono::seconds(5);
  options.max_output = 1 << 20;
  options.input = text;
  std::vector<std::string> args = {"config", "--file", text ? std::string("-") : file, "--no-includes"};
  args.insert(args.end(), query.begin(), query.end());
  auto listed = process::run(process::Command(*git)
                                 .args(args)
                                 // No repository around the engine's own working folder is read.
                                 .cwd("/")
                                 .env("GIT_CONFIG_NOSYSTEM", "1")
                                 .std_in(text ? process::Stdio::pipe : process::Stdio::null),
                             options);
  if (!listed) return std::nullopt;
  return std::move(listed->out);
}

std::optional<std::vector<GitConfigFileEntry>> git_config_file_entries(const std::string& file,
                                                                      const std::optional<std::string>& text,
                                                                      const std::vector<std::string>& query) {
  std::vector<std::string> asked = {"-z"};
  asked.insert(asked.end(), query.begin(), query.end());
  auto listed = git_config_file_output(file, text, asked);
  if (!listed) return std::nullopt;
  // Each entry "key\nvalue", or "key" alone for a key given no value, ended by a NUL.
  std::vector<GitConfigFileEntry> out;
  std::size_t begin = 0;
  while (begin < listed->size()) {
    auto end = listed->find('\0', begin);
    if (end == std::string::npos) end = listed->size();
    std::string_view entry = std::string_view(*listed).substr(begin, end - begin);
    begin = end + 1;
    const auto line = entry.find('\n');
    out.push_back({std::string(entry.substr(0, line)),
                   line == std::string_view::npos ? std::string() : std::string(entry.substr(line + 1))});
  }
  return out;
}

std::vector<std::string> git_credential_helpers(const std::string& config_file) {
  if (!is_regular_at(config_file)) return {};
  return file_config_values(config_file, kHelperKeys);
}

bool is_empty_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}


std::vector<std::string> every_git_folder(const SandboxRequest& req) { return git_folders_of_listed(req.git_folders); }



std::vector<std::string> users_config_files(const std::string& home, const std::optional<std::string>& config_folder) {
  std::vector<std::string> configs = users_git_configs(home, config_folder);
  for (std::size_t i = 0, top = configs.size(); i < top; ++i)
    for (const auto& included : git_config_includes(configs[i], home)) add_unique(configs, included);
  return configs;
}

namespace {

// The paths the keys matching `keys` name in `configs` (absolute or below the home: git reads a
// relative one from wherever it runs).
void add_named_paths(const std::vector<std::string>& configs, std::string_view keys, const std::string& home,
                     std::vector<std::string>& out) {
  for (const auto& config : configs) {
    if (!is_regular_at(config)) continue;
    for (const auto& value : file_config_values(config, keys))
      if (value.starts_with("~/") || value.starts_with("/"))
        add_unique(out, canonicalize_lenient(normalize_lexically(expand_include(value, config, home))));
  }
}

// Every file a configuration of the request's repositories or of the user includes, missing ones
// too: a run that makes a missing one sets keys the user's git reads as the user's own. With them
// the ignore and attributes files those configurations name (`core.excludesFile`,
// `core.attributesFile`): a run's line there would hide its new files from every status, or its
// changes' text from every diff, of the user's and the engine's.
std::vector<std::string> every_included_file(const SandboxRequest& req, const std::vector<std::string>& git_folders) {
  std::vector<std::string> out, read;
  auto take = [&](const std::string& config) {
    add_unique(read, config);
    for (const auto& included : git_config_includes(config, req.home)) {
      add_unique(out, included);
      add_unique(read, included);
    }
  };
  for (const auto& g : git_folders)
    for (auto name : {"config", "config.worktree"}) take(join_path(g, name));
  for (const auto& config : users_git_configs(req.home, req.config_folder)) take(config);
  add_named_paths(read, kIgnoreFileKeys, req.home, out);
  return out;
}

// The folders the user's own git configuration names for every repository: the hooks folder
// (`core.hooksPath`) and the template a new repository copies its hooks from
// (`init.templateDir`). A run's file there would run at the user's next commit or clone
// anywhere, outside every wall.
std::vector<std::string> users_hook_folders(const SandboxRequest& req) {
  std::vector<std::string> out;
  add_named_paths(users_config_files(req.home, req.config_folder), kHookFolderKeys, req.home, out);
  return out;
}

// The root below which `path` lies, not being it.
const std::string* root_holding(const SandboxRequest& req, const std::string& path) {
  for (const auto& r : req.roots)
    if (path_within(path, r) && !same_path(path, r)) return &r;
  return nullptr;
}

// Held as it is, or by its name alone where it is missing.
void hold_file_or_name(std::string file, GitProtection& out) {
  if (name_exists(file)) add_unique(out.files, file);
  else out.missing.push_back(std::move(file));
}

}  // namespace

GitProtection git_protection(const SandboxRequest& req) {
  GitProtection out;
  const auto git_folders = git_folders_of_listed(req.git_folders);
  for (const auto& g : git_folders) {
    add_unique(out.files, g);
    if (name_exists(join_path(g, "hooks"))) add_unique(out.folders, join_path(g, "hooks"));
    // A missing "info/attributes" is held by its name alone: "info" stays git's to write the
    // lists a dumb transport reads in ("info/refs", at every repack); a missing "info" stays free,
    // as holding the git folder would stop git (the placeholders make it).
    // "info/exclude" steers what the status lists: a run's line there would hide its new files
    // from the app's review and the user's own status. "info/sparse-checkout" steers, where the
    // user checks out sparsely, what git stages: a run's patterns would have the user's Commit
    // refuse every file outside them. Only the user's configuration turns them on, so a missing
    // one stays free. "info/grafts" gives commits other parents in the user's log, diffs, merges
    // and rebases (the engine's gits read none).
    if (is_real_folder(join_path(g, "info"))) {
      for (auto name : {"info/attributes", "info/exclude", "info/grafts"}) hold_file_or_name(join_path(g, name), out);
      if (name_exists(join_path(g, "info/sparse-checkout"))) add_unique(out.files, join_path(g, "info/sparse-checkout"));
    }
    // Where git reads objects besides its own: held as its configuration is, a missing one by
    // its name alone, so that "objects/info" stays git's to write its commit graph and pack list in.
    if (is_real_folder(join_path(g, "objects/info")))
      for (auto name : {"objects/info/alternates", "objects/info/http-alternates"}) hold_file_or_name(join_path(g, name), out);
    for (auto name : {"config", "config.worktree", "commondir", "gitdir"}) {
      std::string file = join_path(g, name);
      if (name_exists(file)) add_unique(out.files, file);
    }
    for (auto name : kOldRemoteFolders) {
      std::string path = join_path(g, name);
      if (is_real_folder(path)) add_unique(out.folders, path);
      else hold_file_or_name(std::move(path), out);
    }
  }
  // A submodule's or worktree's gitfile names its git folder: one a run rewrote would lead the
  // user's git to a folder of the run's.
  for (const auto& gitfile : req.gitfiles) add_unique(out.files, gitfile);
  // Missing ones too: the mounts hold the folder a missing one would be made in, and the one
  // made before the run (make_git_placeholders) is held by name.
  for (const auto& included : every_included_file(req, git_folders)) add_unique(out.files, included);
  // Where one is missing in a root, the folder made for it before the run holds its place.
  for (const auto& folder : users_hook_folders(req)) {
    std::string held = folder;
    if (root_holding(req, folder))
      while (!name_exists(held) && root_holding(req, *parent_folder(held))) held = *parent_folder(held);
    if (is_real_folder(held)) add_unique(out.folders, held);
  }
  return out;
}

namespace {

// Owned as the folder it is made in, where the engine runs as root: a root engine over another
// user's repository would otherwise leave the user files of root's in it.
void take_folders_owner(int fd, const struct stat& folder) {
  if (::geteuid() == 0) (void)::fchown(fd, folder.st_uid, folder.st_gid);
}

// Readable to whoever may read `like` (the git folder's own HEAD, or the folder holding the
// file): the engine's umask would leave the placeholder its own, and every other user's git in
// that repository would then fail to read it.
void make_empty_file(const std::string& path, std::string_view text, const std::string& like) {
  struct stat folder {};
  auto above = parent_folder(path);
  if (!above || ::stat(above->c_str(), &folder) != 0) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  mode_t mode = 0644;
  if (::stat(like.c_str(), &st) == 0) mode = (st.st_mode & 0666) | 0600;
  (void)::fchmod(fd, mode);
  take_folders_owner(fd, folder);
  if (!text.empty() && ::write(fd, text.data(), text.size()) < 0) (void)::unlink(path.c_str());
  ::close(fd);
}

// A folder of the user's layout, made with the mode and owner of the folder above it.
void make_placeholder_folder(const std::string& path, const std::string& above) {
  struct stat st {};
  if (::stat(above.c_str(), &st) != 0 || ::mkdir(path.c_str(), 0700) != 0) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
  take_folders_owner(fd, st);
  ::close(fd);
}

// Whether the git folder's "commondir" names another folder (a linked worktree's, whose hooks
// and configuration are its repository's); the placeholder reading "." names none.
bool names_other_common_folder(const std::string& g) {
  auto text = fs::read_regular_file_within(join_path(g, "commondir"), 4096);
  if (!text || !*text) return false;
  std::string_view named = **text;
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.remove_suffix(1);
  return !named.empty() && named != ".";
}

}  // namespace

std::vector<std::string> make_git_placeholders(const SandboxRequest& req) {
  std::vector<std::string> made;
  const auto git_folders = git_folders_of_listed(req.git_folders);
  for (const auto& g : git_folders) {
    const std::string head = join_path(g, "HEAD");
    // A worktree's own git folder takes its hooks from its repository's.
    if (!names_other_common_folder(g)) {
      make_placeholder_folder(join_path(g, "hooks"), g);
      made.push_back(join_path(g, "hooks"));
    }
    make_empty_file(join_path(g, "config.worktree"), {}, head);
    made.push_back(join_path(g, "config.worktree"));
    // So that its attributes and exclude files are held; git reads an empty folder as neither.
    make_placeholder_folder(join_path(g, "info"), g);
    // "." names the folder itself, which git reads as no other repository; held, it cannot be
    // made to name one.
    if (own_common_folder(g) && std::any_of(req.own_git_folders.begin(), req.own_git_folders.end(),
                                            [&](const std::string& o) { return same_path(o, g); })) {
      make_empty_file(join_path(g, "commondir"), ".\n", head);
      made.push_back(join_path(g, "commondir"));
    }
  }
  // An included file that is missing where a run may write is made empty (git reads an empty
  // file as nothing), so that it is held by name; elsewhere the mounts hold its folder. Where its
  // folder is missing too, the top-most missing folder is made instead, empty: the mounts then
  // hold it, so nothing can be made in it.
  for (const auto& included : every_included_file(req, git_folders)) {
    auto folder = parent_folder(included);
    const auto root = std::find_if(req.roots.begin(), req.roots.end(),
                                   [&](const std::string& r) { return path_within(included, r) && !same_path(included, r); });
    if (!folder || root == req.roots.end()) continue;
    if (is_real_folder(*folder)) {
      // The folder made for it before, still empty, holds it as it is: the mounts hold a folder
      // that lacks a protected name whole.
      if (!same_path(*folder, *root) && is_empty_folder(*folder)) {
        made.push_back(*folder);
        continue;
      }
      make_empty_file(included, {}, *folder);
      made.push_back(included);
      continue;
    }
    std::string top = *folder;
    for (auto up = parent_folder(top); up && !name_exists(*up) && path_within(*up, *root); up = parent_folder(*up)) top = *up;
    auto above = parent_folder(top);
    if (!above || !is_real_folder(*above) || !path_within(top, *root) || same_path(top, *root)) continue;
    make_placeholder_folder(top, *above);
    made.push_back(top);
  }
  // The user's hooks folder or template missing in a root: its top-most missing folder made empty.
  for (const auto& folder : users_hook_folders(req)) {
    if (!root_holding(req, folder) || name_exists(folder)) continue;
    std::string top = folder;
    for (auto up = parent_folder(top); up && !name_exists(*up) && root_holding(req, *up); up = parent_folder(*up)) top = *up;
    auto above = parent_folder(top);
    if (!above || !is_real_folder(*above)) continue;
    make_placeholder_folder(top, *above);
    made.push_back(top);
  }
  return made;
}

}  // namespace pellakin::sandbox
