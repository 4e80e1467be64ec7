#include "engine/src/sandbox/git_protection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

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

bool is_git_folder(const std::string& p) { return is_real_folder(p) && is_regular_at(join_path(p, "HEAD")); }

// A bare repository: a git folder by its own name (HEAD, objects and refs), not only a ".git".
bool is_bare_repository(const std::string& p) {
  return is_git_folder(p) && is_real_folder(join_path(p, "objects")) && is_real_folder(join_path(p, "refs"));
}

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

// Every git folder of the repositories: the listed ones, their worktrees' and their submodules'
// (and the submodules' own submodules and worktrees).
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

std::string expand_include(const std::string& value, const std::string& config_file, const std::string& home) {
  if (value.starts_with("~/")) return join_path(home, value.substr(2));
  if (value.starts_with("/")) return value;
  std::string folder = parent_folder(config_file).value_or("/");
  return join_path(folder, value);
}

// The values of the keys matching `keys` (git's --get-regexp) of one configuration file as git
// reads them, its includes not followed: of `text` given on its standard input (the values then
// belong to exactly these bytes), else of the file itself.
std::vector<std::string> config_values(const std::string& file, const std::optional<std::string>& text,
                                       const std::string& keys) {
  std::vector<std::string> values;
  auto listed = git_config_file_output(file, text, {"--get-regexp", keys});
  if (!listed) return values;
  std::size_t begin = 0;
  const std::string& out = *listed;
  while (begin < out.size()) {
    auto end = out.find('\n', begin);
    std::string line = out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    begin = end == std::string::npos ? out.size() : end + 1;
    auto space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size()) continue;
    values.push_back(line.substr(space + 1));
  }
  return values;
}

// The values of a file, kept with the text they were read from: each walls' making reads the
// same few files, and a git started for each costs more than the rest of the walls. A text that
// differs in any byte is given to git again.
struct KeptValues {
  std::mutex lock;
  std::map<std::string, std::vector<std::string>> by_text;
};

std::vector<std::string> file_config_values(const std::string& file, const std::string& keys) {
  static auto* kept = new KeptValues();
  constexpr std::size_t most_bytes = 1 << 20, most_texts = 256;
  auto read = fs::read_regular_file_within(file, most_bytes);
  if (!read || !*read) return config_values(file, std::nullopt, keys);
  const std::string& text = **read;
  const std::string key = keys + '\0' + text;
  {
    std::lock_guard held(kept->lock);
    if (auto it = kept->by_text.find(key); it != kept->by_text.end()) return it->second;
  }
  auto values = config_values(file, text, keys);
  std::lock_guard held(kept->lock);
  if (kept->by_text.size() >= most_texts) kept->by_text.clear();
  kept->by_text.emplace(key, values);
  return values;
}

// The "include.path" and "includeIf.*.path" values of one configuration file.
std::vector<std::string> file_include_values(const std::string& file) {
  return file_config_values(file, "^include(if\\..*)?\\.path$");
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

// Folders a search for nested repositories never enters: package and build stores, which hold
// thousands of folders and no repository of the user's.
bool skipped_in_search(std::string_view name) {
  return name == "node_modules" || name == ".cache" || name == ".npm" || name == ".cargo" || name == ".rustup" ||
         name == "target" || name == ".venv" || name == "venv" || name == "__pycache__";
}

// What a search read of one folder's entries: its sub folders' names, whether a ".git" file is
// among them, and how many of HEAD, objects and refs; with the folder's identity and change time
// when it was read.
struct KnownFolder {
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
  std::vector<std::string> subs;
  bool gitfile = false;
  int bare_names = 0;
};
using KnownFolders = std::unordered_map<std::string, std::shared_ptr<const KnownFolder>>;

// What one folder of the search holds: its sub folders to search on, the repositories and
// gitfiles among its entries, and how many sub folders it had (the search's bound counts them).
struct SearchedFolder {
  std::vector<std::string> subs;
  std::vector<std::string> folders, gitfiles;
  std::size_t sub_count = 0;
  bool listed = false;  // its entries read now, not known from an earlier search
  std::shared_ptr<const KnownFolder> known;  // what a later search may take of it
};

struct SearchItem {
  std::string path;
  bool maybe_bare = false;  // not the root: it may be a bare repository by its entries
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Filesystems whose folder change times are this machine's own clock, set on every entry made,
// removed or renamed in the folder, and never by a program: a network filesystem's come from the
// server, and a FUSE or overlay one's from whatever lies below.
bool change_time_kept(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default: return false;
  }
}

// A change time that lies `unsure_within` or less before `read_at` (or after it) may be shared by
// a change made right after the read, on a clock that only moves by ticks (or whole seconds):
// such a folder is read again, as git reads a racily clean entry again.
bool changed_well_before(const timespec& changed, const timespec& read_at, std::chrono::nanoseconds unsure_within) {
  using namespace std::chrono;
  const auto at = [](const timespec& t) { return seconds(t.tv_sec) + nanoseconds(t.tv_nsec); };
  return at(changed) + unsure_within < at(read_at);
}

// The entries of one folder: as an earlier search read them while the folder is the same one with
// the same change time (any entry made, removed or renamed in it since would have moved that
// time), else read now. `listed` tells which; `keep` gets what a later search may take.
std::shared_ptr<const KnownFolder> folder_entries(const std::string& path, const KnownFolders* known,
                                                 std::chrono::nanoseconds unsure_within, bool& listed, bool& keep) {
  listed = false;
  keep = false;
  if (known) {
    if (auto it = known->find(path); it != known->end()) {
      const KnownFolder& was = *it->second;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == was.device && st.st_ino == was.inode &&
          same_time(st.st_ctim, was.changed)) {
        keep = true;
        return it->second;
      }
    }
  }
  listed = true;
  auto made = std::make_shared<KnownFolder>();
  KnownFolder& out = *made;
  timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  DIR* d = ::opendir(path.c_str());
  if (!d) return nullptr;
  // The time is taken before the entries are read: a change while they are read moves it.
  struct stat st {};
  struct statfs fs {};
  const bool keepable = ::fstat(::dirfd(d), &st) == 0 && changed_well_before(st.st_ctim, read_at, unsure_within) &&
                        ::fstatfs(::dirfd(d), &fs) == 0 && change_time_kept(fs);
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == "HEAD" || name == "objects" || name == "refs") ++out.bare_names;
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && !(name == ".git" && e->d_type == DT_REG)) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat entry {};
      if (::lstat(join_path(path, name).c_str(), &entry) != 0) continue;
      type = S_ISDIR(entry.st_mode) ? DT_DIR : S_ISREG(entry.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (name == ".git" && type == DT_REG) {
      out.gitfile = true;
      continue;
    }
    if (type == DT_DIR) out.subs.emplace_back(name);
  }
  ::closedir(d);
  if (keepable) {
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.changed = st.st_ctim;
    keep = true;
  }
  return made;
}

// One folder's entries (read once, or known unchanged); nothing else is asked of it unless its
// entries name a repository. Links are never followed; a ".git" or bare repository is not
// searched further.
SearchedFolder search_one_folder(const SearchItem& folder, const KnownFolders* known,
                                 std::chrono::nanoseconds unsure_within) {
  SearchedFolder out;
  bool keep = false;
  auto read = folder_entries(folder.path, known, unsure_within, out.listed, keep);
  if (keep) out.known = read;
  if (!read) {
    // One that cannot be listed may still be passed through by name, as git does.
    if (folder.maybe_bare && is_bare_repository(folder.path)) out.folders.push_back(folder.path);
    return out;
  }
  const KnownFolder& entries = *read;
  if (entries.gitfile) out.gitfiles.push_back(join_path(folder.path, ".git"));
  if (folder.maybe_bare && entries.bare_names == 3 && is_bare_repository(folder.path)) {
    out.folders.push_back(folder.path);
    return out;
  }
  out.sub_count = entries.subs.size();
  for (const auto& name : entries.subs) {
    std::string sub = join_path(folder.path, name);
    if (name == ".git") {
      if (is_git_folder(sub)) out.folders.push_back(std::move(sub));
      continue;
    }
    // A store the search does not enter is still a repository when it is a bare one.
    if (skipped_in_search(name)) {
      if (is_bare_repository(sub)) out.folders.push_back(std::move(sub));
      continue;
    }
    out.subs.push_back(std::move(sub));
  }
  return out;
}

// The folders of one search still to read, shared by the threads reading them: the walk runs
// before and after every sandboxed turn over the whole tree, and the kernel's reading of each
// folder, not ours, is most of its time, so a few threads read folders side by side, started as
// soon as there is more than one folder to read.
struct SearchQueue {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<SearchItem> todo;
  std::size_t budget = 0;
  int reading = 0;
  NestedGit out;
  std::vector<std::thread> helpers;
  std::size_t most_helpers = 0;
  const KnownFolders* known = nullptr;  // the last search's of this root
  std::chrono::nanoseconds unsure_within{};
  KnownFolders kept;  // this search's, for the next

  // Takes and reads folders until none is left to read or the bound is passed.
  void work() {
    std::unique_lock held(lock);
    for (;;) {
      changed.wait(held, [&] { return !out.complete || !todo.empty() || reading == 0; });
      if (!out.complete || todo.empty()) {
        changed.notify_all();
        return;
      }
      SearchItem item = std::move(todo.back());
      todo.pop_back();
      ++reading;
      held.unlock();
      SearchedFolder read = search_one_folder(item, known, unsure_within);
      held.lock();
      --reading;
      if (read.known) kept.insert_or_assign(std::move(item.path), std::move(read.known));
      if (read.listed) ++out.listed;
      out.folders.insert(out.folders.end(), read.folders.begin(), read.folders.end());
      out.gitfiles.insert(out.gitfiles.end(), read.gitfiles.begin(), read.gitfiles.end());
      // Past the bound nothing more is read and no helper is started: the search's caller may
      // be joining them already.
      if (!out.complete) continue;
      if (read.sub_count > budget) {
        out.complete = false;
        todo.clear();
        changed.notify_all();
        continue;
      }
      budget -= read.sub_count;
      for (auto& sub : read.subs) todo.push_back({std::move(sub), true});
      // Folders known unchanged cost a look each, less than a helper's start.
      while (read.listed && helpers.size() < most_helpers && todo.size() > 1) {
        try {
          helpers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          most_helpers = helpers.size();  // no thread to be had: fewer read
        }
      }
      changed.notify_all();
    }
  }
};

constexpr unsigned kSearchThreads = 4;

// What the last search of each of a few roots read, for the next search of that root: a search
// runs before and after every sandboxed turn, and between them most folders are unchanged.
struct KnownRoots {
  std::mutex lock;
  std::vector<std::pair<std::string, std::shared_ptr<const KnownFolders>>> roots;  // the newest last
};

constexpr std::size_t kMostKnownFolders = 200000;

KnownRoots& known_roots() {
  static auto* all = new KnownRoots();
  return *all;
}

std::shared_ptr<const KnownFolders> known_below(const std::string& root) {
  KnownRoots& k = known_roots();
  std::lock_guard held(k.lock);
  for (const auto& [at, folders] : k.roots)
    if (at == root) return folders;
  return nullptr;
}

void keep_known(const std::string& root, KnownFolders folders) {
  auto kept = std::make_shared<const KnownFolders>(std::move(folders));
  KnownRoots& k = known_roots();
  std::lock_guard held(k.lock);
  std::erase_if(k.roots, [&](const auto& r) { return r.first == root; });
  k.roots.emplace_back(root, std::move(kept));
  std::size_t total = 0;
  for (const auto& r : k.roots) total += r.second->size();
  while (k.roots.size() > 1 && total > kMostKnownFolders) {
    total -= k.roots.front().second->size();
    k.roots.erase(k.roots.begin());
  }
}

// Every folder below `root`, however deep, to `budget` folders: its git folders and gitfiles,
// each list in path order.
NestedGit search_git_folders(const std::string& root, std::size_t budget, std::chrono::nanoseconds unsure_within) {
  const auto known = known_below(root);
  SearchQueue queue;
  queue.known = known.get();
  queue.unsure_within = unsure_within;
  queue.budget = budget;
  queue.todo.push_back({root, false});
  queue.most_helpers = std::min(kSearchThreads, std::max(1u, std::thread::hardware_concurrency())) - 1;
  queue.work();
  // No helper is started once this thread's loop has ended (nothing left, or past the bound).
  for (auto& helper : queue.helpers) helper.join();
  keep_known(root, std::move(queue.kept));
  std::sort(queue.out.folders.begin(), queue.out.folders.end());
  std::sort(queue.out.gitfiles.begin(), queue.out.gitfiles.end());
  return std::move(queue.out);
}

// A git folder that is its own repository's (not a linked worktree's): its "commondir" would be
// followed by every git run there.
bool own_common_folder(const std::string& g) {
  return std::string_view(parent_folder(g).value_or("")).ends_with("/worktrees") == false;
}

}  // namespace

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

std::vector<std::string> git_config_file_values(const std::string& config_file, const std::string& keys) {
  if (!is_regular_at(config_file)) return {};
  return file_config_values(config_file, keys);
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

bool change_times_kept(const std::string& folder) {
  struct statfs fs {};
  return ::statfs(folder.c_str(), &fs) == 0 && change_time_kept(fs);
}

std::vector<std::string> every_git_folder(const SandboxRequest& req) { return git_folders_of_listed(req.git_folders); }

NestedGit nested_git(const std::string& root, std::size_t most_folders, std::chrono::nanoseconds unsure_within) {
  return search_git_folders(root, most_folders, unsure_within);
}

namespace {

// A search handed from the engine's look for new repositories to the walls built right after it.
// Taken once (or, for a turn, kept until its run starts) and only within `kHandedFor` of its
// answer: any later walls search afresh.
constexpr auto kHandedFor = std::chrono::milliseconds(1000);

struct HandedSearches {
  std::mutex lock;
  std::vector<std::shared_ptr<PromisedSearch::State>> kept;  // a few roots at a time
};

HandedSearches& handed_searches() {
  static auto* all = new HandedSearches();
  return *all;
}

}  // namespace

struct PromisedSearch::State {
  std::string root;
  std::mutex lock;
  std::condition_variable answered;
  bool begun = false, done = false;
  bool until_run = false;  // served to every walls until the run starts, not taken once
  NestedGit found;
  std::chrono::steady_clock::time_point done_at;
};

NestedGit PromisedSearch::searched() const {
  State& s = *state_;
  std::unique_lock held(s.lock);
  if (!s.begun) {
    s.begun = true;
    held.unlock();
    NestedGit found = nested_git(s.root);
    held.lock();
    s.found = std::move(found);
    s.done = true;
    s.done_at = std::chrono::steady_clock::now();
    s.answered.notify_all();
  }
  // Begun by the other side: it is searching now, so the wait ends.
  s.answered.wait(held, [&] { return s.done; });
  return s.found;
}

namespace {

PromisedSearch promise_search(const std::string& root, bool until_run) {
  auto state = std::make_shared<PromisedSearch::State>();
  state->root = root;
  state->until_run = until_run;
  HandedSearches& h = handed_searches();
  std::lock_guard held(h.lock);
  std::erase_if(h.kept, [&](const auto& k) { return k->root == root; });
  if (h.kept.size() >= 8) h.kept.erase(h.kept.begin());
  h.kept.push_back(state);
  return PromisedSearch(std::move(state));
}

}  // namespace

PromisedSearch promise_nested_git_for_next_walls(const std::string& root) { return promise_search(root, false); }

PromisedSearch promise_nested_git_until_run(const std::string& root) { return promise_search(root, true); }

void end_search_before_run(const std::string& root) {
  HandedSearches& h = handed_searches();
  std::lock_guard held(h.lock);
  std::erase_if(h.kept, [&](const auto& k) { return k->root == root && k->until_run; });
}

NestedGit nested_git_for_next_walls(const std::string& root) { return promise_nested_git_for_next_walls(root).searched(); }

NestedGit nested_git_for_walls(const std::string& root, std::size_t most_folders) {
  if (most_folders == kMostSearchedFolders) {
    std::shared_ptr<PromisedSearch::State> taken;
    {
      const auto now = std::chrono::steady_clock::now();
      HandedSearches& h = handed_searches();
      std::lock_guard held(h.lock);
      std::erase_if(h.kept, [&](const auto& k) {
        std::lock_guard answer(k->lock);
        return k->done && now - k->done_at > kHandedFor;
      });
      auto it = std::find_if(h.kept.begin(), h.kept.end(), [&](const auto& k) { return k->root == root; });
      if (it != h.kept.end()) {
        taken = *it;
        if (!taken->until_run) h.kept.erase(it);
      }
    }
    if (taken) return PromisedSearch(std::move(taken)).searched();
  }
  return nested_git(root, most_folders);
}

namespace {

// The user's own git configuration files: the global and the system ones.
std::vector<std::string> users_top_configs(const std::string& home) {
  return {join_path(home, ".gitconfig"), join_path(home, ".config/git/config"), "/etc/gitconfig"};
}

// Those, with the files they include.
std::vector<std::string> users_config_files(const std::string& home) {
  std::vector<std::string> configs = users_top_configs(home);
  for (std::size_t i = 0, top = configs.size(); i < top; ++i)
    for (const auto& included : git_config_includes(configs[i], home)) add_unique(configs, included);
  return configs;
}

// The paths the keys matching `keys` name in `configs` (absolute or below the home: git reads a
// relative one from wherever it runs).
void add_named_paths(const std::vector<std::string>& configs, const std::string& keys, const std::string& home,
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
  for (const auto& config : users_top_configs(req.home)) take(config);
  add_named_paths(read, "^core\\.(excludesfile|attributesfile)$", req.home, out);
  return out;
}

// The folders the user's own git configuration names for every repository: the hooks folder
// (`core.hooksPath`) and the template a new repository copies its hooks from
// (`init.templateDir`). A run's file there would run at the user's next commit or clone
// anywhere, outside every wall.
std::vector<std::string> users_hook_folders(const SandboxRequest& req) {
  std::vector<std::string> out;
  add_named_paths(users_config_files(req.home), "^(core\\.hookspath|init\\.templatedir)$", req.home, out);
  return out;
}

// The root below which `path` lies, not being it.
const std::string* root_holding(const SandboxRequest& req, const std::string& path) {
  for (const auto& r : req.roots)
    if (path_within(path, r) && !same_path(path, r)) return &r;
  return nullptr;
}

}  // namespace

GitProtection git_protection(const SandboxRequest& req) {
  GitProtection out;
  const auto git_folders = git_folders_of_listed(req.git_folders);
  for (const auto& g : git_folders) {
    add_unique(out.files, g);
    if (name_exists(join_path(g, "hooks"))) add_unique(out.folders, join_path(g, "hooks"));
    // A missing "info/attributes" holds "info" (git writes nothing there itself); a missing
    // "info" stays free, as holding the git folder would stop git (the placeholders make it).
    // "info/exclude" steers what the status lists: a run's line there would hide its new files
    // from the app's review and the user's own status.
    if (is_real_folder(join_path(g, "info"))) {
      add_unique(out.files, join_path(g, "info/attributes"));
      add_unique(out.files, join_path(g, "info/exclude"));
    }
    // Where git reads objects besides its own: held as its configuration is, missing ones too
    // (git writes neither itself; "objects/info" holds only what gc writes).
    if (is_real_folder(join_path(g, "objects/info")))
      for (auto name : {"objects/info/alternates", "objects/info/http-alternates"}) add_unique(out.files, join_path(g, name));
    for (auto name : {"config", "config.worktree", "commondir", "gitdir"}) {
      std::string file = join_path(g, name);
      if (name_exists(file)) add_unique(out.files, file);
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
