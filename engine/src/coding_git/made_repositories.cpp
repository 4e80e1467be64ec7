#include "engine/src/coding_git/made_repositories.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/write_all.hpp"
#include "base/process/process.hpp"
#include "base/text/first_names.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/rt/text_rules.hpp"
#include "engine/src/sandbox/git_program_keys.hpp"
#include "engine/src/sandbox/git_protection.hpp"
#include "engine/src/sandbox/git_protection_excludes.hpp"
#include "engine/src/sandbox/nested_git_search.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::coding_git {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMostConfigBytes = 4 << 20;

std::string canonical_root(const std::string& path) {
  std::error_code ec;
  auto c = stdfs::canonical(path, ec);
  return ec ? path : c.string();
}

std::optional<std::string> read_beneath(const std::string& root, const std::string& relative) {
  // Without waiting, and only a file: a run's FIFO in a configuration's place would hold the open.
  auto fd = fs::open_below_path(root, relative, {.flags = O_RDONLY | O_NONBLOCK});
  if (!fd) return std::nullopt;
  auto text = fs::plain_file_start(fd->get(), kMostConfigBytes);
  if (text && text->size() > kMostConfigBytes) return std::nullopt;
  return text;
}

bool write_beneath(const std::string& root, const std::string& relative, std::string_view text) {
  auto fd = fs::open_below_path(root, relative, {.flags = O_WRONLY | O_TRUNC});
  return fd && fs::write_all(fd->get(), text);
}

// git editing a file of the engine's own, with nothing of any repository's.
std::optional<std::string> config_file_git(const std::string& file, std::vector<std::string> args) {
  const std::string git = engine_program("git").value_or("/usr/bin/git");
  process::Command command(git);
  command.args({"config", "--file", file});
  command.args(args);
  command.cwd("/").env("GIT_CONFIG_NOSYSTEM", "1").env_remove("GIT_DIR").env_remove("GIT_CONFIG");
  process::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_output = kMostConfigBytes;
  auto ran = process::run(std::move(command), options);
  if (!ran || !ran->status.success()) return std::nullopt;
  return ran->out;
}

// A key a run's repository keeps from the user's own git: one naming a program, or a file of lines
// that hide paths.
bool taken_from_made(std::string_view key) { return sandbox::program_naming_key(key) || sandbox::hiding_key(key); }

bool entry_is(const stdfs::path& path, stdfs::file_type type) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() == type;
}

// What git itself would take for a git folder: a HEAD, and objects of its own or a common folder's.
// Any other folder a gitfile names (the user's configuration folder) is none of a run's making.
bool looks_like_git_folder(const stdfs::path& folder) {
  return entry_is(folder / "HEAD", stdfs::file_type::regular) &&
         (entry_is(folder / "objects", stdfs::file_type::directory) ||
          entry_is(folder / "commondir", stdfs::file_type::regular));
}

// The user's own git configuration files (the global ones, the system's, their includes), canonical.
std::vector<std::string> users_git_configuration_files() {
  const char* home = ::getenv("HOME");
  const char* config_home = ::getenv("XDG_CONFIG_HOME");
  std::vector<std::string> out;
  if (!home || !*home) return out;
  const std::optional<std::string> config_folder =
      config_home && *config_home ? std::optional<std::string>(config_home) : std::nullopt;
  for (const auto& file : sandbox::users_config_files(home, config_folder)) {
    std::error_code ec;
    auto real = stdfs::weakly_canonical(file, ec);
    out.push_back(ec ? file : real.string());
  }
  return out;
}

// A folder whose configuration is one of the user's own: its keys are the user's, whatever a run
// laid out around it.
bool holds_users_configuration(const std::string& folder, const std::vector<std::string>& users) {
  for (const char* name : {"config", "config.worktree"}) {
    std::error_code ec;
    const auto real = stdfs::weakly_canonical(stdfs::path(folder) / name, ec);
    if (!ec && std::ranges::find(users, real.string()) != users.end()) return true;
  }
  return false;
}

// The keys taken_from_made names, taken out of one configuration file; none when it has none or
// could not be read or written.
std::vector<std::string> strip_file(const std::string& root, const std::string& relative, const stdfs::path& scratch) {
  std::vector<std::string> taken;
  auto text = read_beneath(root, relative);
  if (!text || text->empty()) return taken;
  std::string copy = (scratch / "made-config-XXXXXX").string();
  int fd = ::mkstemp(copy.data());
  if (fd < 0) return taken;
  const bool written = fs::write_all(fd, *text);
  ::close(fd);
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{copy};
  if (!written) return taken;
  auto names = config_file_git(copy, {"-z", "--name-only", "--list"});
  if (!names) return taken;
  std::string_view rest = *names;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string key(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!key.empty() && taken_from_made(key) && std::find(taken.begin(), taken.end(), key) == taken.end())
      taken.push_back(std::move(key));
  }
  if (taken.empty()) return taken;
  for (const auto& key : taken)
    if (!config_file_git(copy, {"--unset-all", key})) return {};
  auto edited = read_beneath(scratch.string(), stdfs::path(copy).filename().string());
  if (!edited || !write_beneath(root, relative, *edited)) return {};
  return taken;
}

// The lines of a git folder's `info/exclude` or `info/attributes` (`name`) that are no comment: a
// fresh repository's hold none, and no tracked file shows them. A few, the rest counted; nothing
// where the file is missing, or else unread (then no line is named).
struct InfoLines {
  text::FirstNames lines{3};
  bool unread = false;
};
// A line of the engine's block that still names what the walls made in `work_tree`: an empty file,
// or an empty folder where it ends in "/".
bool still_walls_placeholder(const std::optional<std::string>& work_tree, std::string_view line) {
  if (!work_tree || !line.starts_with('/') || line.size() < 2 || line.find("/../") != std::string_view::npos ||
      line.ends_with("/.."))
    return false;
  const bool folder = line.ends_with('/');
  const stdfs::path path = stdfs::path(*work_tree) / std::string(line.substr(1, line.size() - 1 - (folder ? 1 : 0)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return folder ? S_ISDIR(st.st_mode) && sandbox::is_empty_folder(path.string()) : S_ISREG(st.st_mode) && st.st_size == 0;
}

std::optional<InfoLines> info_lines(const std::string& root, const std::string& relative, std::string_view name,
                                    const std::optional<std::string>& work_tree) {
  const std::string path = relative + "/info/" + std::string(name);
  struct stat st {};
  if (::lstat((stdfs::path(root) / path).c_str(), &st) != 0) return std::nullopt;
  InfoLines out;
  auto text = read_beneath(root, path);
  if (!text) {
    // A link or pipe: git reads what it leads to.
    out.unread = true;
    return out;
  }
  // The engine's own block of the names the walls make is no line of the run's; a line of it that
  // names nothing the walls made is the run's (which may write the block's header itself).
  const bool exclude = name == "exclude";
  const std::string own = exclude ? sandbox::placeholder_exclude_text(*text, {}) : *text;
  if (exclude)
    for (const auto& line : sandbox::placeholder_lines(*text))
      if (!still_walls_placeholder(work_tree, line)) out.lines.add(rt::shown_path(line));
  for (std::string_view rest = own; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = text::trim_ascii(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && !line.starts_with('#')) out.lines.add(rt::shown_path(line));
  }
  if (out.lines.names.empty()) return std::nullopt;
  return out;
}

// "(/plan.txt, /tools/)" or "" for lines unread.
std::string named_lines(const InfoLines& found) {
  return found.unread ? std::string() : fmt::format(" ({})", found.lines.text());
}

// The chat's lines for what a repository the run made keeps from the user's own git: the keys
// taken out, and the lines of its own that hide paths, which are told (the user's template may
// have given them).
void tell_made_repository(const std::string& root, const std::string& relative, const std::optional<std::string>& tree,
                          const std::vector<std::string>& taken, std::vector<std::string>& lines) {
  const std::string work_tree =
      stdfs::path(relative).filename() == ".git" ? stdfs::path(relative).parent_path().string() : relative;
  const std::string at = work_tree.empty() ? std::string(".") : work_tree;
  std::vector<std::string> programs, hiding;
  for (const auto& key : taken) (sandbox::hiding_key(key) ? hiding : programs).push_back(key);
  if (!programs.empty())
    lines.push_back(fmt::format(
        "The run made a git repository at {} whose configuration named programs for git to start ({}): the engine took "
        "those keys out, so your own git status, diff or add in this folder starts none of them.",
        at, fmt::join(programs, ", ")));
  if (!hiding.empty())
    lines.push_back(fmt::format(
        "The run made a git repository at {} whose configuration named files of lines that hide paths from git ({}): the "
        "engine took those keys out, so the status, the changes and the Commit show those paths.",
        at, fmt::join(hiding, ", ")));
  if (auto excluded = info_lines(root, relative, "exclude", tree))
    lines.push_back(fmt::format(
        "The run made a git repository at {} whose .git/info/exclude leaves paths out of the status, the changes and the "
        "Commit{}, which no .gitignore shows: take those lines out to see what they match.",
        at, named_lines(*excluded)));
  if (auto attributes = info_lines(root, relative, "attributes", tree))
    lines.push_back(fmt::format(
        "The run made a git repository at {} whose .git/info/attributes sets git's attributes for paths{}, which no "
        ".gitattributes shows: they can keep a change's text out of the changes view.",
        at, named_lines(*attributes)));
}

// The first line of the small plain file `relative` below `root`, read as read_beneath reads.
std::optional<std::string> first_line_beneath(const std::string& root, const std::string& relative) {
  auto text = read_beneath(root, relative);
  if (!text || text->size() > 4096) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Whether the entry at `path` (not followed) changed since `since` (seconds): no program sets a
// change time back.
bool changed_since(const std::string& path, int64_t since) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_ctim.tv_sec >= since;
}

// The git folders a gitfile (or a `.git` link) below `root` leads git to: the one it names, and
// the one that folder's `commondir` names, where git reads the configuration. Canonical, and only
// those git would take for git folders (the common one needs objects only) within `root`: git
// takes both from the files whatever they are, so a run may lay them out where no search takes
// them for a repository (a worktree's folder, a common folder with no HEAD). Those outside `root`
// come in `outside`.
struct LedTo {
  std::vector<std::string> folders, outside;
};
LedTo gitfile_git_folders(const std::string& root, const std::string& gitfile) {
  LedTo out;
  const auto take = [&](const stdfs::path& named, bool common) -> std::optional<std::string> {
    std::error_code ec;
    const auto real = stdfs::canonical(named, ec);
    if (ec || !stdfs::is_directory(real, ec) || real.string() == root) return std::nullopt;
    if (common ? !entry_is(real / "objects", stdfs::file_type::directory) : !looks_like_git_folder(real))
      return std::nullopt;
    if (!sandbox::path_within(real.string(), root)) {
      out.outside.push_back(real.string());
      return std::nullopt;
    }
    out.folders.push_back(real.string());
    return real.string();
  };
  const stdfs::path file(gitfile);
  std::optional<std::string> git_dir;
  std::error_code ec;
  if (stdfs::is_symlink(file, ec)) {
    git_dir = take(file, false);
  } else {
    auto line = first_line_beneath(root, file.lexically_relative(root).string());
    if (!line || !line->starts_with("gitdir: ")) return out;
    const stdfs::path named(line->substr(8));
    git_dir = take(named.is_absolute() ? named : file.parent_path() / named, false);
  }
  if (!git_dir) return out;
  auto common = first_line_beneath(root, stdfs::path(*git_dir).lexically_relative(root).string() + "/commondir");
  if (!common || common->empty()) return out;
  const stdfs::path shared(*common);
  (void)take(shared.is_absolute() ? shared : stdfs::path(*git_dir) / shared, true);
  return out;
}

// Whether the folder at `path` was made at `since` (seconds) or later, by its birth time: no
// program sets that back. False where the file system keeps none.
bool born_since(const std::string& path, int64_t since) {
  struct statx stx {};
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) &&
         stx.stx_btime.tv_sec >= since;
}

// A git folder of a repository the turn may have made, with the work tree whose names the walls
// made (and the engine's exclude block lists) where it is known.
struct FoundFolder {
  std::string folder;
  std::optional<std::string> work_tree;
};

// The git folders below `root` a turn may have made: those the search finds, and those the
// gitfiles (and `.git` links) below it lead to, that `before` (sorted: the git folders at the
// turn's start with those inside them, a submodule's under the top's `modules`, a worktree's
// under its `worktrees`) does not hold and that hold no configuration of the user's; the
// worktrees added to those repositories since, each with its work tree; and the git folders
// outside `root` that a gitfile below it leads to whose configuration changed since the turn's
// start (git's own upkeep there touches the folder, not that file), but those made since, which
// only the run can have made there (in an extra folder of its own, one of `run_roots`,
// canonical), held as the workspace's: one made since elsewhere (a clone of the user's meanwhile)
// is told as an older one is.
struct MadeGitFolders {
  std::vector<FoundFolder> folders;
  std::vector<std::pair<std::string, std::string>> worktrees;
  std::vector<std::string> outside, made_outside;
};
MadeGitFolders git_folders_made_or_not(const std::string& root, const std::vector<std::string>& before,
                                       std::optional<int64_t> since, const std::vector<std::string>& run_roots) {
  // Read once, where a folder is new: finding the includes starts git.
  std::optional<std::vector<std::string>> users;
  const auto known = [&](const std::string& folder) { return std::ranges::binary_search(before, folder); };
  MadeGitFolders out;
  const auto add = [&](const std::string& folder, std::optional<std::string> work_tree) {
    if (known(folder)) return;
    if (!users) users = users_git_configuration_files();
    if (holds_users_configuration(folder, *users)) return;
    if (std::ranges::none_of(out.folders, [&](const FoundFolder& f) { return f.folder == folder; }))
      out.folders.push_back({folder, std::move(work_tree)});
  };
  auto searched = sandbox::nested_git_for_next_walls(root);
  for (const auto& folder : searched.folders) {
    const stdfs::path git_dir(folder);
    add(folder, git_dir.filename() == ".git" ? std::optional(git_dir.parent_path().string()) : std::nullopt);
  }
  // A worktree's git folder is told as one, below.
  const auto worktree_of_before = [&](const std::string& folder) {
    const stdfs::path worktrees = stdfs::path(folder).parent_path();
    return worktrees.filename() == "worktrees" && known(worktrees.parent_path().string());
  };
  // Inside a starting git folder, unlisted, with HEAD and configuration older than the turn: the
  // user's, from a start stored without the folders inside (what a run makes there is caught at
  // the end of the turn that makes it, as below).
  const auto users_older_inside = [&](const std::string& folder) {
    return since && !changed_since(folder + "/HEAD", *since) && !changed_since(folder + "/config", *since) &&
           std::ranges::any_of(before, [&](const std::string& b) { return sandbox::path_within(folder, b); });
  };
  std::vector<std::string> entries = std::move(searched.gitfiles);
  entries.insert(entries.end(), searched.git_links.begin(), searched.git_links.end());
  for (const auto& gitfile : entries) {
    auto led = gitfile_git_folders(root, gitfile);
    for (auto& folder : led.folders)
      if (!worktree_of_before(folder) && !users_older_inside(folder))
        add(folder, stdfs::path(gitfile).parent_path().string());
    for (auto& folder : led.outside) {
      if (!since || known(folder) || std::ranges::find(out.outside, folder) != out.outside.end() ||
          std::ranges::find(out.made_outside, folder) != out.made_outside.end())
        continue;
      const bool in_run_roots =
          std::ranges::any_of(run_roots, [&](const std::string& r) { return sandbox::path_within(folder, r); });
      if (in_run_roots && born_since(folder, *since)) {
        if (!users) users = users_git_configuration_files();
        if (!holds_users_configuration(folder, *users)) out.made_outside.push_back(std::move(folder));
      } else if (changed_since(folder + "/config", *since)) {
        out.outside.push_back(std::move(folder));
      }
    }
  }
  // A git folder made inside a starting one with no gitfile naming it yet is the run's all the same:
  // listed at the next start, it would pass for the user's.
  for (const auto& folder : sandbox::git_folders_of_listed(before))
    if (!known(folder) && !worktree_of_before(folder) && !users_older_inside(folder)) add(folder, std::nullopt);
  // Listed, not found by their gitfiles: a run may write a worktree's configuration a turn before
  // the gitfile that makes git read it. One there at the start is held by the walls; one older
  // than the start is the user's (a start stored without its worktrees).
  for (const auto& folder : before) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(stdfs::path(folder) / "worktrees", ec)) {
      const std::string worktree = entry.path().string();
      if (!entry_is(entry.path(), stdfs::file_type::directory) || known(worktree)) continue;
      if (since && !changed_since(worktree, *since)) continue;
      const auto gitdir = first_line_beneath(root, entry.path().lexically_relative(root).string() + "/gitdir");
      out.worktrees.emplace_back(worktree, gitdir ? stdfs::path(*gitdir).parent_path().string() : worktree);
    }
  }
  return out;
}

// Takes out a link a run left in place of a configuration file below `root`: git reads what it
// leads to, which no engine's edit beneath `root` reaches. Whether one was removed.
bool remove_link_beneath(const std::string& root, const std::string& relative) {
  struct stat st {};
  if (::lstat((stdfs::path(root) / relative).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  const stdfs::path rel(relative);
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return false;
  auto folder = fs::open_folder_beneath(top.get(), rel.parent_path().string(), false);
  return folder && ::unlinkat(folder->get(), rel.filename().c_str(), 0) == 0;
}

// The keys taken out of a configuration file of a git folder the run made, or "a link" for one it
// removed.
std::vector<std::string> hold_configuration(const std::string& root, const std::string& relative,
                                            const stdfs::path& scratch) {
  if (remove_link_beneath(root, relative)) return {fmt::format("{} (a link, removed)", stdfs::path(relative).filename().string())};
  return strip_file(root, relative, scratch);
}

}  // namespace

std::vector<std::string> git_folders_below(const std::string& root) {
  return sandbox::git_folders_of_listed(sandbox::nested_git_for_next_walls(canonical_root(root)).folders);
}

std::vector<std::string> inner_git_folders_at_start(const std::vector<std::string>& listed,
                                                    std::optional<int64_t> since) {
  std::vector<std::string> out;
  for (auto& folder : sandbox::git_folders_of_listed(listed))
    if (std::ranges::find(listed, folder) == listed.end() && !(since && born_since(folder, *since)))
      out.push_back(std::move(folder));
  return out;
}

rt::Task<Result<std::vector<std::string>>> listing_git_folders_below(const std::string& root) {
  auto promised = sandbox::promise_nested_git_until_run(canonical_root(root));
  return rt::run_blocking([promised] { return sandbox::git_folders_of_listed(promised.searched().folders); });
}

rt::Task<MadeRepositories> hold_made_repositories(std::string root, std::vector<std::string> before,
                                                  stdfs::path scratch, std::optional<int64_t> since,
                                                  std::vector<std::string> run_roots) {
  std::sort(before.begin(), before.end());
  auto holding = rt::run_blocking([root = canonical_root(root), before = std::move(before), scratch, since,
                                   run_roots = std::move(run_roots)]() mutable {
    for (auto& r : run_roots) r = sandbox::canonicalize_lenient(r);
    MadeRepositories made;
    auto& lines = made.lines;
    std::error_code ec;
    stdfs::create_directories(scratch, ec);
    const auto found = git_folders_made_or_not(root, before, since, run_roots);
    for (const auto& [folder, work_tree] : found.worktrees) {
      const std::string relative = stdfs::path(folder).lexically_relative(root).string();
      if (relative.empty() || relative.starts_with("..")) continue;
      const auto taken = hold_configuration(root, relative + "/config.worktree", scratch);
      if (taken.empty()) continue;
      const std::string at = stdfs::path(work_tree).lexically_relative(root).string();
      lines.push_back(fmt::format(
          "The run added a worktree at {} whose own configuration named programs or files for git to read ({}): the "
          "engine took those keys out, so your own git status, diff or add there starts and hides nothing by them.",
          rt::shown_path(at.empty() || at.starts_with("..") ? work_tree : at), fmt::join(taken, ", ")));
    }
    for (const auto& [folder, work_tree] : found.folders) {
      const std::string relative = stdfs::path(folder).lexically_relative(root).string();
      if (relative.empty() || relative.starts_with("..")) continue;
      made.git_folders.push_back(folder);
      std::vector<std::string> taken;
      for (const char* name : {"config", "config.worktree"})
        for (auto& key : hold_configuration(root, relative + "/" + name, scratch)) taken.push_back(std::move(key));
      tell_made_repository(root, relative, work_tree, taken, lines);
    }
    for (const auto& folder : found.made_outside) {
      std::vector<std::string> taken;
      for (const char* name : {"config", "config.worktree"})
        for (auto& key : hold_configuration(folder, name, scratch)) taken.push_back(std::move(key));
      if (!taken.empty())
        lines.push_back(fmt::format(
            "A .git file in the workspace leads git to {}, outside it, a repository the run made whose configuration "
            "named programs or files for git to read ({}): the engine took those keys out, so your own git status, diff "
            "or add there starts and hides nothing by them.",
            rt::shown_path(folder), fmt::join(taken, ", ")));
    }
    for (const auto& folder : found.outside)
      lines.push_back(fmt::format(
          "A .git file in the workspace leads git to {}, outside it, which the run changed: the engine left its "
          "configuration as it is, so look there before your own git status, diff or add in that repository.",
          rt::shown_path(folder)));
    return made;
  });
  auto held = co_await std::move(holding);
  co_return held ? std::move(*held) : MadeRepositories{};
}

}  // namespace pellakin::coding_git
