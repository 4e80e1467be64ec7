#include "engine/src/sandbox/nested_git_search.hpp"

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

#include "engine/src/sandbox/exec/change_times.hpp"
#include "engine/src/sandbox/git_protection.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::sandbox {

namespace {

using sandbox_exec::change_time_kept;
using sandbox_exec::changed_well_before;
using sandbox_exec::same_time;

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
  bool git_link = false;
  int bare_names = 0;
};
using KnownFolders = std::unordered_map<std::string, std::shared_ptr<const KnownFolder>>;

// What one folder of the search holds: its sub folders to search on, the repositories and
// gitfiles among its entries, and how many sub folders it had (the search's bound counts them).
struct SearchedFolder {
  std::vector<std::string> subs;
  std::vector<std::string> folders, gitfiles, git_links;
  std::size_t sub_count = 0;
  bool listed = false;  // its entries read now, not known from an earlier search
  std::shared_ptr<const KnownFolder> known;  // what a later search may take of it
};

struct SearchItem {
  std::string path;
  bool maybe_bare = false;  // not the root: it may be a bare repository by its entries
};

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
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN &&
        !(name == ".git" && (e->d_type == DT_REG || e->d_type == DT_LNK)))
      continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat entry {};
      if (::lstat(join_path(path, name).c_str(), &entry) != 0) continue;
      type = S_ISDIR(entry.st_mode) ? DT_DIR : S_ISREG(entry.st_mode) ? DT_REG : S_ISLNK(entry.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (name == ".git" && type == DT_REG) {
      out.gitfile = true;
      continue;
    }
    if (name == ".git" && type == DT_LNK) {
      out.git_link = true;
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
  if (entries.git_link) out.git_links.push_back(join_path(folder.path, ".git"));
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

// The folders a search reads afresh on its own before helpers join it.
constexpr std::size_t kReadAloneUpTo = 16;

// The folders of one search still to read, shared by the threads reading them: the walk runs
// before and after every sandboxed turn over the whole tree, and the kernel's reading of each
// folder, not ours, is most of its time, so a few threads read folders side by side, started
// once more than a few folders had to be read afresh.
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
      out.git_links.insert(out.git_links.end(), read.git_links.begin(), read.git_links.end());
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
      // Folders known unchanged cost a look each, less than a helper's start and the waits of
      // threads that share a lock on a busy machine; so do a few read afresh, as a turn's walls'
      // stand-ins and the top folder they change are at every search.
      while (read.listed && out.listed > kReadAloneUpTo && helpers.size() < most_helpers && todo.size() > 1) {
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
  std::sort(queue.out.git_links.begin(), queue.out.git_links.end());
  return std::move(queue.out);
}

}  // namespace

bool change_times_kept(const std::string& folder) {
  struct statfs fs {};
  return ::statfs(folder.c_str(), &fs) == 0 && change_time_kept(fs);
}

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

}  // namespace pellakin::sandbox
