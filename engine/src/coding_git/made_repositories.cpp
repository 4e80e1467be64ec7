#include "engine/src/coding_git/made_repositories.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs/beneath.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/write_all.hpp"
#include "base/process/process.hpp"
#include "base/text/first_names.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/rt/text_rules.hpp"
#include "engine/src/sandbox/git_program_keys.hpp"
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
std::optional<InfoLines> info_lines(const std::string& root, const std::string& relative, std::string_view name) {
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
  // The engine's own block of the names the walls make is no line of the run's.
  const std::string own = sandbox::placeholder_exclude_text(*text, {});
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
void tell_made_repository(const std::string& root, const std::string& relative, const std::vector<std::string>& taken,
                          std::vector<std::string>& lines) {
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
  if (auto excluded = info_lines(root, relative, "exclude"))
    lines.push_back(fmt::format(
        "The run made a git repository at {} whose .git/info/exclude leaves paths out of the status, the changes and the "
        "Commit{}, which no .gitignore shows: take those lines out to see what they match.",
        at, named_lines(*excluded)));
  if (auto attributes = info_lines(root, relative, "attributes"))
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

// The git folders a gitfile (or a `.git` link) below `root` leads git to: the one it names, and the one that
// folder's `commondir` names, where git reads the configuration. Canonical, and only those
// within `root`: git takes both from the files whatever they are, so a run may lay them out
// where no search takes them for a repository (a worktree's folder, a common folder with no HEAD).
std::vector<std::string> gitfile_git_folders(const std::string& root, const std::string& gitfile) {
  std::vector<std::string> out;
  const auto take = [&](const stdfs::path& named) -> std::optional<std::string> {
    std::error_code ec;
    const auto real = stdfs::canonical(named, ec);
    if (ec || !stdfs::is_directory(real, ec) || !sandbox::path_within(real.string(), root) || real.string() == root)
      return std::nullopt;
    out.push_back(real.string());
    return real.string();
  };
  const stdfs::path file(gitfile);
  std::optional<std::string> git_dir;
  std::error_code ec;
  if (stdfs::is_symlink(file, ec)) {
    git_dir = take(file);
  } else {
    auto line = first_line_beneath(root, file.lexically_relative(root).string());
    if (!line || !line->starts_with("gitdir: ")) return out;
    const stdfs::path named(line->substr(8));
    git_dir = take(named.is_absolute() ? named : file.parent_path() / named);
  }
  if (!git_dir) return out;
  auto common = first_line_beneath(root, stdfs::path(*git_dir).lexically_relative(root).string() + "/commondir");
  if (!common || common->empty()) return out;
  const stdfs::path shared(*common);
  (void)take(shared.is_absolute() ? shared : stdfs::path(*git_dir) / shared);
  return out;
}

// A worktree the turn added to a repository of `before`: its git folder directly below one's
// `worktrees`, holding a `config.worktree` with bytes written since the turn began (the walls hold
// that file of every worktree there at its start, made empty before the run where it was missing).
bool worktree_configured_since(const std::string& folder, const std::vector<std::string>& before, int64_t since) {
  const stdfs::path git_dir(folder), worktrees = git_dir.parent_path();
  if (worktrees.filename() != "worktrees" || !std::ranges::binary_search(before, worktrees.parent_path().string()))
    return false;
  struct stat st {};
  return ::lstat((git_dir / "config.worktree").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
         st.st_ctim.tv_sec >= since;
}

// The git folders below `root` a turn may have made: those the search finds, and those the
// gitfiles (and `.git` links) below it lead to that lie in no git folder of `before` (a
// submodule's under the top's `modules`, a worktree's under its `worktrees`); and, from `since`,
// the worktrees it added to those repositories, each with the `.git` entry that leads to it.
struct MadeGitFolders {
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, std::string>> worktrees;
};
MadeGitFolders git_folders_made_or_not(const std::string& root, const std::vector<std::string>& before,
                                       std::optional<int64_t> since) {
  auto searched = sandbox::nested_git_for_next_walls(root);
  MadeGitFolders out{std::move(searched.folders), {}};
  std::vector<std::string> entries = std::move(searched.gitfiles);
  entries.insert(entries.end(), searched.git_links.begin(), searched.git_links.end());
  for (const auto& gitfile : entries)
    for (auto& folder : gitfile_git_folders(root, gitfile)) {
      const bool known = std::ranges::any_of(before, [&](const std::string& b) { return sandbox::path_within(folder, b); });
      if (!known && std::ranges::find(out.folders, folder) == out.folders.end()) out.folders.push_back(std::move(folder));
      else if (known && since && worktree_configured_since(folder, before, *since)) out.worktrees.emplace_back(folder, gitfile);
    }
  return out;
}

}  // namespace

std::vector<std::string> git_folders_below(const std::string& root) {
  return sandbox::nested_git_for_next_walls(canonical_root(root)).folders;
}

rt::Task<Result<std::vector<std::string>>> listing_git_folders_below(const std::string& root) {
  auto promised = sandbox::promise_nested_git_until_run(canonical_root(root));
  return rt::run_blocking([promised] { return promised.searched().folders; });
}

rt::Task<MadeRepositories> hold_made_repositories(std::string root, std::vector<std::string> before,
                                                  stdfs::path scratch, std::optional<int64_t> since) {
  std::sort(before.begin(), before.end());
  auto holding = rt::run_blocking([root = canonical_root(root), before = std::move(before), scratch, since] {
    MadeRepositories made;
    auto& lines = made.lines;
    std::error_code ec;
    stdfs::create_directories(scratch, ec);
    const auto found = git_folders_made_or_not(root, before, since);
    for (const auto& [folder, entry] : found.worktrees) {
      const std::string relative = stdfs::path(folder).lexically_relative(root).string();
      if (relative.empty() || relative.starts_with("..")) continue;
      const auto taken = strip_file(root, relative + "/config.worktree", scratch);
      if (taken.empty()) continue;
      const std::string work_tree = stdfs::path(entry).parent_path().lexically_relative(root).string();
      lines.push_back(fmt::format(
          "The run added a worktree at {} whose own configuration named programs or files for git to read ({}): the "
          "engine took those keys out, so your own git status, diff or add there starts and hides nothing by them.",
          rt::shown_path(work_tree), fmt::join(taken, ", ")));
    }
    for (const auto& folder : found.folders) {
      if (std::binary_search(before.begin(), before.end(), folder)) continue;
      const std::string relative = stdfs::path(folder).lexically_relative(root).string();
      if (relative.empty() || relative.starts_with("..")) continue;
      made.git_folders.push_back(folder);
      std::vector<std::string> taken;
      for (const char* name : {"config", "config.worktree"})
        for (auto& key : strip_file(root, relative + "/" + name, scratch)) taken.push_back(std::move(key));
      tell_made_repository(root, relative, taken, lines);
    }
    return made;
  });
  auto held = co_await std::move(holding);
  co_return held ? std::move(*held) : MadeRepositories{};
}

}  // namespace pellakin::coding_git
