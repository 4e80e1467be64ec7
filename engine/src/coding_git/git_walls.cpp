#include "engine/src/coding_git/git_walls.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/text/split.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/git_folder_guard.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/db/kept_read.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::coding_git {

namespace {

struct Records {
  std::vector<agent::FolderGit> all;
  // The git folders recorded when the user chose a folder, and those of the worktrees the engine
  // made of them: the user's (a run cannot write them). A repository a run made is not among them.
  std::vector<std::string> users_git_folders;
  // Every folder of `all`, canonical: what no program the engine starts may come from.
  std::vector<std::string> roots;
};
using FolderRecords = Result<std::shared_ptr<const Records>>;

// A state and its records as last read, kept until the database next changes: every engine git
// call asks for them, and they change only as agents and threads are written.
struct WatchedState {
  std::weak_ptr<core::Core> state;
  std::shared_ptr<db::KeptRead<FolderRecords>> records = std::make_shared<db::KeptRead<FolderRecords>>();
};

struct Live {
  core::CorePtr state;
  std::shared_ptr<db::KeptRead<FolderRecords>> records;
};

struct Watched {
  std::mutex lock;
  std::vector<WatchedState> states;
};

Watched& watched() {
  static auto* all = new Watched();
  return *all;
}

std::vector<Live> live_states() {
  std::vector<Live> live;
  Watched& w = watched();
  std::lock_guard held(w.lock);
  for (const auto& watched_state : w.states)
    if (auto state = watched_state.state.lock()) live.push_back({std::move(state), watched_state.records});
  return live;
}

std::string canonical_folder(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : c.lexically_normal().string();
}

bool within(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  if (folder.empty()) return false;
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

// Every folder the state recorded: each agent's workspace and extra folders, each ready
// worktree of a thread.
FolderRecords read_recorded_folders(sqlite::Database& db) {
  auto out = std::make_shared<Records>();
  std::vector<std::string> agents;
  if (auto st = db.query("SELECT id FROM agents ORDER BY rowid")) {
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      agents.push_back(st->text(0));
    }
  }
  std::vector<std::string> users_commons;
  auto note_users = [&](const agent::FolderGit& f, const std::vector<std::string>& vouched) {
    if (!f.git || std::find(vouched.begin(), vouched.end(), f.folder) != vouched.end()) return;
    users_commons.push_back(f.git->common_dir);
    out->users_git_folders.push_back(f.git->git_dir);
    out->users_git_folders.push_back(f.git->common_dir);
  };
  for (const auto& id : agents) {
    auto recorded = agent::recorded_git(db, id);
    if (!recorded) continue;
    note_users(recorded->workspace, recorded->vouched);
    out->all.push_back(recorded->workspace);
    for (auto& f : recorded->extra_folders) {
      note_users(f, recorded->vouched);
      out->all.push_back(std::move(f));
    }
  }
  std::vector<std::pair<std::string, int64_t>> threads;
  if (auto st = db.query("SELECT agent_id, id FROM threads WHERE workspace_state = 'ready' AND worktree_path IS NOT NULL")) {
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      threads.emplace_back(st->text(0), st->int64(1));
    }
  }
  // A worktree is a gitfile's checkout by nature: one kept without its record is left to git.
  for (const auto& [agent_id, thread_id] : threads) {
    auto recorded = agent::recorded_git(db, agent_id, thread_id);
    if (!recorded || !recorded->workspace.git) continue;
    const auto& git = *recorded->workspace.git;
    if (std::find(users_commons.begin(), users_commons.end(), git.common_dir) != users_commons.end())
      out->users_git_folders.push_back(git.git_dir);
    out->all.push_back(recorded->workspace);
  }
  // Canonical once per read: every git command of the engine asks for both lists.
  for (auto& g : out->users_git_folders) g = canonical_folder(g);
  for (const auto& f : out->all) out->roots.push_back(canonical_folder(f.folder));
  return std::shared_ptr<const Records>(std::move(out));
}

std::shared_ptr<const Records> kept_records(const Live& live) {
  core::Core& state = *live.state;
  auto records = state.with_writer([&](sqlite::Database& db) { return live.records->get(state.db, db, read_recorded_folders); });
  return records ? *records : std::make_shared<const Records>();
}

}  // namespace

Result<std::optional<agent::GitRecord>> checkout_from_records(const std::string& folder,
                                                              const std::vector<agent::FolderGit>& records) {
  const std::string here = canonical_folder(folder);
  const agent::FolderGit* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& r : records) {
    std::string_view top = r.folder;
    if (!within(here, top) && r.git && within(here, r.git->work_tree)) top = r.git->work_tree;
    if (!within(here, top) || (best && top.size() <= best_length)) continue;
    best = &r;
    best_length = top.size();
  }
  if (!best) return std::optional<agent::GitRecord>{};
  auto now = agent::resolve_git_record(best->folder);
  if (best->git) {
    // A main checkout's git folder names no other repository: a `commondir` there naming one was
    // written later.
    if (now == best->git && !foreign_common_folder(best->folder)) return best->git;
  } else {
    // Recorded with none (no checkout when chosen, or from before records were kept): a plain
    // git folder made at the folder's top since (a run's `git init`) is taken as it stands there,
    // so a work tree its configuration names is never followed. Otherwise git finds the checkout
    // itself, inside the walls where a run may write.
    if (here == best->folder) {
      if (auto made = agent::vouched_git_record(best->folder)) return made;
    }
    // A gitfile (or a link) a run wrote since would lead git to another repository: the folder
    // is then no repository to the engine.
    for (std::filesystem::path at = here;; at = at.parent_path()) {
      std::error_code ec;
      auto entry = std::filesystem::symlink_status(at / ".git", ec);
      if (!ec && std::filesystem::exists(entry)) {
        if (!std::filesystem::is_directory(entry)) return fail(std::string(not_a_git_folder));
        break;
      }
      if (at.string().size() <= best->folder.size() || at == at.parent_path()) break;
    }
    return std::optional<agent::GitRecord>{};
  }
  return failf("The git folder of {} is not the one recorded when that folder was chosen, so git was not run: "
               "choose the folder again in the agent's settings to use it as it is now",
               best->folder);
}

Result<std::optional<agent::GitRecord>> recorded_checkout(const std::string& folder) {
  auto states = live_states();
  if (states.size() == 1) {
    auto kept = kept_records(states.front());
    return checkout_from_records(folder, kept->all);
  }
  std::vector<agent::FolderGit> records;
  for (const auto& live : states) {
    auto kept = kept_records(live);
    for (const auto& r : kept->all) records.push_back(r);
  }
  return checkout_from_records(folder, records);
}

void watch_git_walls(const core::CorePtr& core) {
  Watched& w = watched();
  std::lock_guard held(w.lock);
  std::erase_if(w.states, [](const auto& watched_state) { return watched_state.state.expired(); });
  w.states.push_back({core});
}

namespace {

// Where gpg-agent keeps its sockets besides the GnuPG folder: the gnupg folder of the user's
// runtime folder, where that is the user's alone (as GnuPG decides). Made here when missing (with
// the mode gpg gives it): a gpg with no agent running yet starts one there, and the step cannot
// make a folder in the runtime folder.
std::optional<std::string> gnupg_socket_folder() {
  const uid_t uid = ::geteuid();
  const std::string runtime = "/run/user/" + std::to_string(uid);
  struct stat st {};
  if (::lstat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    return std::nullopt;
  const std::string folder = runtime + "/gnupg";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return std::nullopt;
  return folder;
}

// The user's GnuPG folder (only one that exists) with its agent's socket folder: what a place
// that signs (the Commit) is granted, and no other, so nothing else a step runs (a transport's
// programs) can change the user's gpg configuration.
std::vector<std::string> signing_grants() {
  const auto env_value = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  std::vector<std::string> grants;
  const auto gnupg = sandbox::users_gnupg_folder(env_value("GNUPGHOME"), env_value("HOME"));
  // Only one the user has: gpg guards its folder by its mode, and one the sandbox program made
  // would be open to every user.
  std::error_code ec;
  if (gnupg && std::filesystem::is_directory(*gnupg, ec)) {
    grants.push_back(*gnupg);
    if (auto sockets = gnupg_socket_folder()) grants.push_back(*sockets);
  }
  return grants;
}

// What an engine step of `place` may write besides the run's folders.
std::vector<std::string> engine_step_grants(const core::Core& state, const core::GitPlace& place,
                                            const std::vector<std::string>& also) {
  std::vector<std::string> grants = also;
  if (place.checkpoint_folder) {
    // Made here, private: the sandbox program would make a missing granted folder under the umask.
    const auto index_dir = checkpoint_index_dir(state.data_dir);
    if (auto made = make_private_folder(index_dir); made) grants.push_back(index_dir.string());
  }
  if (place.gnupg_folder)
    for (auto& grant : signing_grants()) grants.push_back(std::move(grant));
  return grants;
}

}  // namespace

Result<std::optional<process::Command>> git_walls_command(const std::string& folder, const std::string& program,
                                                          const core::GitPlace& place,
                                                          const std::vector<std::string>& also) {
  auto walls = git_walls(folder, program, place, also);
  if (!walls) return std::unexpected(walls.error());
  if (!*walls) return std::optional<process::Command>{};
  return std::move((*walls)->command);
}

Result<std::optional<core::GitWalls>> git_walls(const std::string& folder, const std::string& program,
                                                const core::GitPlace& place, const std::vector<std::string>& also) {
  const bool engine_step = place.walls == core::GitPlace::Walls::engine_step;
  for (const auto& live : live_states()) {
    const core::CorePtr& state = live.state;
    if (!state->git_confinement) continue;
    const auto grants = engine_step ? engine_step_grants(*state, place, also) : std::vector<std::string>{};
    auto walls = state->git_confinement(*state, folder, program, grants, place);
    if (!walls || *walls) return walls;
  }
  return std::optional<core::GitWalls>{};
}

Result<std::vector<std::string>> hidden_from_runs(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& live : live_states()) {
    if (!live.state->hidden_from_runs) continue;
    auto hidden = live.state->hidden_from_runs(*live.state, folder, "");
    if (!hidden) return std::unexpected(hidden.error());
    out.insert(out.end(), hidden->begin(), hidden->end());
  }
  return out;
}

namespace {

// The lstat answers of one look at the search path: its entries share most of their folders (the
// root, the home, /usr), each looked at once.
class FolderLooks {
 public:
  // Nothing where the name is missing.
  const struct stat* at(const std::string& path) {
    auto [it, added] = seen_.try_emplace(path);
    if (added) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) it->second = st;
    }
    return it->second ? &*it->second : nullptr;
  }

  // What the link at `path` holds; nothing where it cannot be read.
  const std::string* link(const std::string& path) {
    auto [it, added] = targets_.try_emplace(path);
    if (added) {
      std::error_code ec;
      std::string target = std::filesystem::read_symlink(path, ec).string();
      if (!ec) it->second = std::move(target);
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::unordered_map<std::string, std::optional<struct stat>> seen_;
  std::unordered_map<std::string, std::optional<std::string>> targets_;
};

// Resolves `path` name by name as a program's start does, links followed (40 at most), asking
// `met(holder, name, st, target)` of each name: its folder, its path, its lstat (null where it is
// missing) and, for a link, what it holds (null where that cannot be read). The walk stops where
// `met` says no, at a missing name and at a link it cannot follow: whether it went to the end.
template <class Met>
bool walk_names(std::string_view path, FolderLooks& looks, Met&& met) {
  std::deque<std::string> todo;
  for (auto part : text::split(path, '/')) todo.emplace_back(part);
  std::string at = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = std::filesystem::path(at).parent_path().string();
      continue;
    }
    const std::string next = at == "/" ? "/" + name : at + "/" + name;
    const struct stat* st = looks.at(next);
    const std::string* target = st && S_ISLNK(st->st_mode) ? looks.link(next) : nullptr;
    if (!met(at, next, st, target) || !st) return false;
    if (!S_ISLNK(st->st_mode)) {
      at = next;
      continue;
    }
    if (++links > 40 || !target || target->empty()) return false;
    if (target->front() == '/') at = "/";
    auto parts = text::split(*target, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it);
  }
  return true;
}

// The folders holding each link met on the way to `path`, canonical: a run that may write one of
// them could lead the path elsewhere (a profile link re-pointed at a folder of its own).
std::vector<std::string> link_holders(const std::string& path, FolderLooks& looks) {
  std::vector<std::string> out;
  walk_names(path, looks, [&](const std::string& holder, const std::string&, const struct stat* st, const std::string*) {
    if (st && S_ISLNK(st->st_mode)) out.push_back(holder);
    return true;
  });
  return out;
}

// Each name met on the way to a folder of the search path: its file and, for a link, where it led.
struct MetName {
  dev_t device = 0;
  ino_t inode = 0;
  std::string target;
  bool operator==(const MetName&) const = default;
};

// The names met resolving `entry` (links followed, as a program's start follows them), while
// each is there and in a folder no other user may write, and the entry is a folder: what the walk
// below finds for it then stays while each name is the same file and each link leads where it led
// (a run writes only in the roots, whose folders are left out at any depth, so only the user's
// hand changes them). Nothing for a relative entry, or one naming "." or "..".
std::optional<std::vector<MetName>> settled_resolution(std::string_view entry, FolderLooks& looks) {
  if (!entry.starts_with('/')) return std::nullopt;
  for (auto part : text::split(entry, '/'))
    if (part == "." || part == "..") return std::nullopt;
  std::vector<MetName> met;
  const bool whole = walk_names(entry, looks, [&](const std::string& holder, const std::string&, const struct stat* st,
                                                  const std::string* target) {
    const struct stat* folder = looks.at(holder);
    if (!folder || (folder->st_mode & S_IWOTH) || !st) return false;
    if (S_ISLNK(st->st_mode)) {
      if (!target) return false;
      met.push_back({st->st_dev, st->st_ino, *target});
      return true;
    }
    if (!S_ISDIR(st->st_mode)) return false;
    met.push_back({st->st_dev, st->st_ino, {}});
    return true;
  });
  if (!whole) return std::nullopt;
  return met;
}

// The answers for the settled entries of the search paths last asked, while the roots they were
// found with are the roots recorded now: the engine asks for the same few paths at every git
// start, and the records are read again at every change of the database, mostly with the same
// roots.
struct SettledEntry {
  std::string entry;
  bool left_in = false;
  std::vector<MetName> met;
};
struct SettledEntries {
  std::vector<std::string> roots;  // every watched state's, in turn
  std::vector<SettledEntry> kept;
};

struct SettledAnswers {
  std::mutex lock;
  std::vector<std::pair<std::string, SettledEntries>> paths;  // by search path, a few at a time
};

SettledAnswers& settled_answers() {
  static auto* all = new SettledAnswers();
  return *all;
}

}  // namespace

std::string outside_agent_folders(std::string_view search_path) {
  std::vector<std::shared_ptr<const Records>> kept;
  for (const auto& live : live_states()) kept.push_back(kept_records(live));
  std::vector<std::string> roots;
  for (const auto& records : kept) roots.insert(roots.end(), records->roots.begin(), records->roots.end());
  SettledEntries settled;
  bool known = false;
  if (!kept.empty()) {
    SettledAnswers& answers = settled_answers();
    std::lock_guard held(answers.lock);
    for (const auto& [path, entries] : answers.paths)
      if (path == search_path && entries.roots == roots) {
        settled = entries;
        known = true;
      }
  }
  FolderLooks looks;
  auto inside_a_root = [&](const std::string& folder) {
    const std::string here = canonical_folder(folder);
    for (const auto& records : kept)
      for (const auto& root : records->roots)
        if (within(here, root)) return true;
    return false;
  };
  auto led_from_a_root = [&](const std::string& folder) {
    for (const auto& holder : link_holders(folder, looks))
      if (inside_a_root(holder)) return true;
    return false;
  };
  std::string out;
  SettledEntries found{std::move(roots), {}};
  for (auto folder : text::split(search_path, ':')) {
    const std::string entry(folder);
    std::optional<bool> left_in;
    if (known)
      for (const auto& k : settled.kept)
        if (k.entry == entry && !left_in) {
          // The same folder may now be reached through a link (moved whole into a workspace).
          auto now = settled_resolution(entry, looks);
          if (!now || *now != k.met) continue;
          left_in = k.left_in;
          found.kept.push_back({entry, k.left_in, std::move(*now)});
        }
    if (!left_in) {
      // Met before the answer is found: a change between the two is seen at the next ask.
      auto now = settled_resolution(entry, looks);
      // A relative (or empty) entry names a folder of wherever a program runs: a run's workspace.
      left_in = folder.starts_with('/') && !inside_a_root(entry) && !led_from_a_root(entry);
      if (now) found.kept.push_back({entry, *left_in, std::move(*now)});
    }
    if (!*left_in) continue;
    if (!out.empty()) out.push_back(':');
    out += folder;
  }
  if (!kept.empty()) {
    SettledAnswers& answers = settled_answers();
    std::lock_guard held(answers.lock);
    auto at = std::find_if(answers.paths.begin(), answers.paths.end(),
                           [&](const auto& p) { return p.first == search_path; });
    if (at != answers.paths.end()) {
      at->second = std::move(found);
    } else {
      if (answers.paths.size() >= 8) answers.paths.erase(answers.paths.begin());
      answers.paths.emplace_back(std::string(search_path), std::move(found));
    }
  }
  return out;
}

bool in_users_git_folder(const std::string& path) {
  const std::string here = canonical_folder(path);
  for (const auto& live : live_states()) {
    auto kept = kept_records(live);
    for (const auto& g : kept->users_git_folders)
      if (within(here, g)) return true;
  }
  return false;
}

std::optional<agent::GitRecord> users_checkout(const std::string& folder) {
  auto checkout = recorded_checkout(folder);
  if (!checkout || !*checkout || !in_users_git_folder((*checkout)->git_dir)) return std::nullopt;
  return **checkout;
}

}  // namespace pellakin::coding_git
