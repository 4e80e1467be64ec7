#include "engine/src/coding_git/index_flags.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "base/fs/regular_file.hpp"
#include "base/process/command_output.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/sandbox/nested_git_search.hpp"

namespace pellakin::coding_git {

namespace {

// Paths per update-index: far below any argument limit.
constexpr std::size_t kPathsPerCall = 500;

bool in_work_tree(const std::string& top, const std::string& path) {
  struct stat st {};
  return ::lstat((std::filesystem::path(top) / path).c_str(), &st) == 0;
}

struct Flag {
  std::vector<std::string> paths;
  std::string option, name;
  unsigned long bit = 0;
};

std::string flag_line(const std::string& path, const Flag& flag, bool cleared, const std::optional<NestedCheckout>& nested) {
  const std::string shown = nested ? nested->path + "/" + path : path;
  const std::string git = nested ? fmt::format("git -C {}", nested->path) : std::string("git");
  return cleared ? fmt::format("The run marked {} {} in git's index, which hid its changes from git's status; the mark "
                               "was taken back, so its changes show.",
                               shown, flag.name)
                 : fmt::format("The run marked {} {} in git's index, which hides its changes from git's status, and "
                               "the mark could not be taken back: run `{} update-index {} -- {}` before you commit.",
                               shown, flag.name, git, flag.option, path);
}

// A read of the index's git: the checkout's, or the nested repository's.
rt::Task<Result<process::CommandOutput>> index_git(std::string folder, std::vector<std::string> leading,
                                                   std::vector<std::string> args,
                                                   const std::optional<NestedCheckout>& nested) {
  if (nested) co_return co_await nested_git_output(std::move(folder), *nested, std::move(leading), std::move(args));
  co_return co_await git_output(std::move(folder), std::move(leading), std::move(args));
}

// Whether the file or folder at `path` changed (its change time) at or after `since`; a link is
// looked at itself.
bool changed_since(const std::filesystem::path& path, int64_t since) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_ctim.tv_sec >= since;
}

// What of the index's extensions git trusts over its entries and files a run may have written:
// the untracked cache (a folder's untracked files, while the folder looks unchanged: a run that
// edits the index around it keeps a new file out of the user's `git status`), the fsmonitor's
// list of files it need not look at (a user whose `core.fsmonitor` asks a hook or daemon then
// misses a change the list marks clean) and the cache tree (the trees of folders, which the
// Commit's tree and git's status take over the entries: a run's could commit content the status
// never showed). Told by their signatures anywhere in the file; one that cannot be read is taken to
// hold all three.
struct TrustedExtensions {
  bool untracked_cache = true, fsmonitor = true, cache_tree = true;
};
TrustedExtensions trusted_extensions(const std::filesystem::path& index_file) {
  constexpr std::uint64_t kMostRead = 256ull << 20;
  auto text = fs::read_regular_file_within(index_file, kMostRead);
  if (!text || !*text) return {};
  const std::string& body = **text;
  return {body.find("UNTR") != std::string::npos, body.find("FSMN") != std::string::npos,
          body.find("TREE") != std::string::npos};
}

// An index entry's flags as `ls-files --debug` shows them: the entry's 16 flag bits (assume-unchanged
// is "valid", 0x8000) and, above them, its extended ones (skip-worktree 1 << 14, intent-to-add
// 1 << 13), as git's index format lays them out.
constexpr unsigned long kValidFlag = 0x8000, kIntentToAddFlag = 1ul << 29, kSkipWorktreeFlag = 1ul << 30;

// Each entry of an `ls-files -s -z --debug` listing: "mode object stage\tpath", then its stat data
// as listed (its lines, "flags: <hex>" the last), and those flags.
template <typename Each>
void each_listed_entry(std::string_view listing, Each&& each) {
  while (!listing.empty()) {
    const auto nul = listing.find('\0');
    if (nul == std::string_view::npos) break;
    const std::string_view entry = listing.substr(0, nul);
    listing.remove_prefix(nul + 1);
    const auto flags_at = listing.find("flags: ");
    if (flags_at == std::string_view::npos) break;
    const auto line_end = std::min(listing.find('\n', flags_at), listing.size());
    const std::string_view stat = listing.substr(0, line_end);
    const std::string flags_text(listing.substr(flags_at + 7, line_end - flags_at - 7));
    listing.remove_prefix(std::min(line_end + 1, listing.size()));
    char* end = nullptr;
    const unsigned long flags = std::strtoul(flags_text.c_str(), &end, 16);
    each(entry, stat, end == flags_text.c_str() ? ~0ul : flags);
  }
}

// The entries of `listing` to put again, leaving out the flags `cleared` took off since it was listed;
// each path with `prefix` before it (the listing's folder from the top, where `update-index` reads
// the paths of its input).
std::string recheck_listed(std::string_view listing,
                           const std::function<bool(const std::string& path, std::string_view stat)>& changed,
                           const std::map<std::string, unsigned long, std::less<>>& cleared, std::string_view prefix) {
  std::string info;
  each_listed_entry(listing, [&](std::string_view entry, std::string_view stat, unsigned long flags) {
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos || tab < 2 || entry[tab - 1] != '0' || entry.starts_with("160000 ")) return;
    const std::string path(entry.substr(tab + 1));
    if (const auto off = cleared.find(path); off != cleared.end()) flags &= ~off->second;
    if (flags & (kValidFlag | kIntentToAddFlag | kSkipWorktreeFlag)) return;
    if (!changed(path, stat)) return;
    info += entry.substr(0, tab + 1);
    info += prefix;
    info += path;
    info.push_back('\0');
  });
  return info;
}

}  // namespace

std::string recheck_info(std::string_view listing,
                         const std::function<bool(const std::string& path, std::string_view stat)>& changed) {
  return recheck_listed(listing, changed, {}, {});
}

std::string cache_tree_drop_info(const std::vector<std::string>& paths, std::size_t object_digits) {
  std::set<std::string, std::less<>> folders, files;
  for (const auto& path : paths) {
    const auto slash = path.find('/');
    (slash == std::string::npos ? files : folders).insert(path.substr(0, slash));
  }
  std::vector<std::string> names;
  for (const auto& f : folders)
    if (!files.contains(f)) names.push_back(f);
  if (names.empty()) {
    std::string absent = "_";
    while (files.contains(absent)) absent += "_";
    names.push_back(absent);
  }
  std::string info;
  for (const auto& name : names) info += "0 " + std::string(object_digits, '0') + "\t" + name + '\0';
  return info;
}

namespace {

std::optional<FileStamp> file_stamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                   static_cast<unsigned long long>(st.st_size), st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                   st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The shared files of a split index in the index's folder ("sharedindex.<object name>"), by name.
std::vector<std::filesystem::path> shared_index_files(const std::filesystem::path& index_file) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const auto folder = index_file.parent_path().empty() ? std::filesystem::path(".") : index_file.parent_path();
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().starts_with("sharedindex.")) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the index at `index_file` was written at or after `since`: the file, or one of the
// shared files of a split index beside it.
bool index_changed_since(const std::filesystem::path& index_file, int64_t since) {
  if (changed_since(index_file, since)) return true;
  const auto shared = shared_index_files(index_file);
  return std::any_of(shared.begin(), shared.end(), [&](const auto& f) { return changed_since(f, since); });
}

}  // namespace

std::optional<IndexFileStamp> index_file_stamp(const std::string& index_file) {
  auto file = file_stamp(index_file);
  if (!file) return std::nullopt;
  const auto folder = std::filesystem::path(index_file).parent_path().string();
  if (!sandbox::change_times_kept(folder.empty() ? std::string(".") : folder)) return std::nullopt;
  IndexFileStamp stamp{*file, {}};
  for (const auto& f : shared_index_files(index_file))
    if (auto one = file_stamp(f)) stamp.shared.emplace_back(f.filename().string(), *one);
  return stamp;
}

rt::Task<std::string> index_entries(std::string folder, std::vector<std::string> leading,
                                    std::optional<NestedCheckout> nested) {
  std::vector<std::string> args = {"ls-files", "-s", "-z", "--debug"};
  auto listed = co_await index_git(std::move(folder), std::move(leading), std::move(args), nested);
  co_return listed && listed->success() ? std::move(listed->out) : std::string();
}

rt::Task<IndexAtStart> index_at_start(std::string folder, std::vector<std::string> leading,
                                      std::optional<NestedCheckout> nested) {
  IndexAtStart out;
  // Looked at before the listing: a write between the two reads as a write of the turn's.
  std::vector<std::string> where_args = {"rev-parse", "--git-path", "index", "--absolute-git-dir"};
  auto where = co_await index_git(folder, leading, std::move(where_args), nested);
  if (where && where->success()) {
    const auto place = non_blank_lines(where->out);
    if (place.size() == 2) {
      out.file = index_file_stamp(make_absolute(nested ? nested->work_tree : folder, place[0]).string());
      out.git_dir = place[1];
    }
  }
  out.entries = co_await index_entries(std::move(folder), std::move(leading), std::move(nested));
  co_return out;
}

std::string plain_index_listing(std::string_view ls_files_debug) {
  std::string out;
  each_listed_entry(ls_files_debug, [&](std::string_view entry, std::string_view, unsigned long) {
    out += entry;
    out.push_back('\0');
  });
  return out;
}

std::string flagged_entries_of(std::string_view listing) {
  std::string out;
  each_listed_entry(listing, [&](std::string_view entry, std::string_view, unsigned long flags) {
    if (flags == ~0ul || !(flags & (kSkipWorktreeFlag | kValidFlag))) return;
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos) return;
    out += entry.substr(tab);
    out += fmt::format("{}flags: {:x}\n", '\0', flags);
  });
  return out;
}

std::vector<FlaggedPath> flagged_paths_of(std::string_view listing) {
  std::vector<FlaggedPath> out;
  auto add = [&](std::string_view path, bool skip) {
    if (std::none_of(out.begin(), out.end(), [&](const FlaggedPath& f) { return f.path == path && f.skip_worktree == skip; }))
      out.push_back({std::string(path), skip});
  };
  each_listed_entry(listing, [&](std::string_view entry, std::string_view, unsigned long flags) {
    const auto tab = entry.find('\t');
    // Flags that cannot be read are no flags to take back.
    if (tab == std::string_view::npos || flags == ~0ul) return;
    if (flags & kSkipWorktreeFlag) add(entry.substr(tab + 1), true);
    if (flags & kValidFlag) add(entry.substr(tab + 1), false);
  });
  return out;
}

rt::Task<SettledIndex> settle_index_after_turn(std::string folder, std::vector<std::string> leading,
                                               std::optional<int64_t> since, IndexAtStart start,
                                               std::optional<NestedCheckout> nested) {
  SettledIndex settled;
  std::vector<std::string>& lines = settled.lines;
  std::vector<std::string> where_args = {"rev-parse", "--show-object-format", "--show-toplevel", "--git-path", "index",
                                         "--git-path", "objects/pack", "--absolute-git-dir", "--show-prefix"};
  auto where = co_await index_git(folder, leading, std::move(where_args), nested);
  if (!where || !where->success()) co_return settled;
  // The prefix (the folder from the top) is the last line, blank at the top.
  const auto place = non_blank_lines(where->out);
  if (place.size() != 5 && place.size() != 6) co_return settled;
  const std::string top = place[1];
  settled.top = top;
  const std::filesystem::path base = nested ? nested->work_tree : folder;
  const std::filesystem::path index_file = make_absolute(base, place[2]);
  settled.pack_folder = make_absolute(base, place[3]).string();
  settled.git_dir = place[4];
  // The listings name paths from the folder, `update-index`'s input and the work tree from the top.
  const std::string prefix = place.size() == 6 ? place[5] : std::string();
  const std::size_t object_digits = place[0] == "sha1" ? 40 : place[0] == "sha256" ? 64 : 0;
  // The engine's own write of the last turn's settling may lie within `since`: the file as the
  // turn's start found it tells that apart.
  if (start.file) {
    if (index_file_stamp(index_file.string()) == start.file) co_return settled;
  } else if (since && !index_changed_since(index_file, *since)) {
    co_return settled;
  }
  const std::string& at_start = start.entries;
  const std::string now = co_await index_entries(folder, leading, nested);

  // One flag per call: git applies only one of the two where both are given.
  std::vector<Flag> flags = {{{}, "--no-skip-worktree", "skip-worktree", kSkipWorktreeFlag},
                             {{}, "--no-assume-unchanged", "assume-unchanged", kValidFlag}};
  const std::vector<FlaggedPath> had = flagged_paths_of(at_start);
  for (const auto& f : flagged_paths_of(now)) {
    const bool kept = std::any_of(had.begin(), had.end(), [&](const FlaggedPath& s) {
      return s.path == f.path && s.skip_worktree == f.skip_worktree;
    });
    if (!kept && in_work_tree(top, prefix + f.path)) flags[f.skip_worktree ? 0 : 1].paths.push_back(f.path);
  }
  std::map<std::string, unsigned long, std::less<>> cleared;
  for (const Flag& flag : flags) {
    for (std::size_t from = 0; from < flag.paths.size(); from += kPathsPerCall) {
      const std::size_t to = std::min(flag.paths.size(), from + kPathsPerCall);
      std::vector<std::string> args = {"update-index", flag.option, "--"};
      args.insert(args.end(), flag.paths.begin() + static_cast<std::ptrdiff_t>(from),
                  flag.paths.begin() + static_cast<std::ptrdiff_t>(to));
      auto taken = co_await index_git(folder, leading, std::move(args), nested);
      const bool ok = taken && taken->success();
      for (std::size_t i = from; i < to; ++i) {
        lines.push_back(flag_line(flag.paths[i], flag, ok, nested));
        if (ok) cleared[flag.paths[i]] |= flag.bit;
      }
    }
  }

  if (!since) co_return settled;
  const TrustedExtensions trusted = trusted_extensions(index_file);
  std::map<std::string, std::string_view, std::less<>> was;
  each_listed_entry(at_start, [&](std::string_view entry, std::string_view stat, unsigned long) {
    if (const auto tab = entry.find('\t'); tab != std::string_view::npos) was.emplace(entry.substr(tab + 1), stat);
  });
  const std::filesystem::path top_path = top;
  std::string info = recheck_listed(
      now,
      [&](const std::string& path, std::string_view stat) {
        const auto before = was.find(path);
        return before == was.end() || before->second != stat || changed_since(top_path / (prefix + path), *since);
      },
      cleared, prefix);
  // The cache tree is taken out whole, for all of the index: below the top the listing has only
  // the folder's part.
  if (trusted.cache_tree && object_digits > 0) {
    std::vector<std::string> paths;
    if (prefix.empty()) {
      each_listed_entry(now, [&](std::string_view entry, std::string_view, unsigned long) {
        if (const auto tab = entry.find('\t'); tab != std::string_view::npos) paths.emplace_back(entry.substr(tab + 1));
      });
    } else {
      std::vector<std::string> args = {"ls-files", "-z", "--full-name", "--", ":/"};
      auto all = co_await index_git(folder, leading, std::move(args), nested);
      if (all && all->success()) {
        for (std::string_view rest = all->out; !rest.empty();) {
          const auto nul = std::min(rest.find('\0'), rest.size());
          paths.emplace_back(rest.substr(0, nul));
          rest.remove_prefix(std::min(nul + 1, rest.size()));
        }
      }
    }
    info += cache_tree_drop_info(paths, object_digits);
  }
  if (info.empty() && !trusted.untracked_cache && !trusted.fsmonitor) co_return settled;
  process::Command update = git_command(folder, leading, false);
  update.args({"update-index"});
  if (trusted.untracked_cache) update.args({"--no-untracked-cache"});
  if (trusted.fsmonitor) update.args({"--no-fsmonitor"});
  if (!info.empty()) update.args({"-z", "--index-info"});
  if (nested) aim_at_nested(update, *nested);
  (void)co_await process::command_output(std::move(update), git_query_limit, std::move(info));
  co_return settled;
}

}  // namespace pellakin::coding_git
