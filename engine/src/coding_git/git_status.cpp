#include "engine/src/coding_git/git_status.hpp"

#include "engine/src/agent_record/folder_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/gh_command.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/lfs_store.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/stage_changes.hpp"
#include "engine/src/coding_git/status_parse.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/sandbox/git_protection_excludes.hpp"
#include "engine/src/sandbox/profile_names.hpp"

namespace pellakin::coding_git {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view empty_tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

struct StatusCacheEntry {
  AsyncLock lock;
  std::optional<std::pair<GitStatus, Clock::time_point>> stored;
};

struct StatusCache {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<StatusCacheEntry>> entries;
};

StatusCache& status_cache() {
  static auto* cache = new StatusCache();
  return *cache;
}

std::shared_ptr<StatusCacheEntry> cache_entry(const std::string& folder) {
  auto& cache = status_cache();
  std::lock_guard hold(cache.lock);
  if (cache.entries.size() >= 65) {
    auto now = Clock::now();
    std::erase_if(cache.entries, [&](const auto& item) {
      // Held by us alone and not in use by any caller.
      if (item.second.use_count() > 1 || item.second->lock.waiting() > 0) return false;
      return !item.second->stored || now - item.second->stored->second >= std::chrono::seconds(60);
    });
  }
  auto key = std::filesystem::path(folder).lexically_normal().string();
  auto& slot = cache.entries[key];
  if (!slot) slot = std::make_shared<StatusCacheEntry>();
  return slot;
}

// The nearest ".git" folder (not a link, not a gitfile a run may have written) at `folder` or
// above it.
std::optional<std::filesystem::path> git_entry_above(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::path at = std::filesystem::path(folder).lexically_normal();; at = at.parent_path()) {
    auto type = std::filesystem::symlink_status(at / ".git", ec).type();
    if (!ec && type == std::filesystem::file_type::directory) return at / ".git";
    if (!ec && type != std::filesystem::file_type::not_found) return std::nullopt;
    if (at == at.parent_path()) return std::nullopt;
  }
}

// One checkout's changes as git tells them: its porcelain status and each path's line counts.
struct CheckoutChanges {
  PorcelainStatus parsed;
  std::map<std::string, NumstatEntry> counts;
  std::optional<std::string> head;  // a nested checkout's HEAD commit
};

// The line counts of `diff --numstat -z` output, by path.
std::map<std::string, NumstatEntry> line_counts(const std::string& numstat) {
  std::map<std::string, NumstatEntry> counts;
  for (auto& e : changed_files_from_numstat(numstat)) counts[e.path] = std::move(e);
  return counts;
}

// What a checkout's changes are counted against: its HEAD, or the empty tree before a commit.
std::string diff_base(const std::optional<std::string>& head) {
  return head && !text::trim(*head).empty() ? std::string(text::trim(*head)) : std::string(empty_tree);
}

// What `rev-parse --show-toplevel --git-path MERGE_HEAD --git-path CHERRY_PICK_HEAD -q --verify HEAD`
// answers: the top, where a merge and a cherry-pick keep their heads, and HEAD's commit (none
// before the first commit, when git exits 1). Read from the end: the top is the one line that may
// hold a line break.
struct RepositoryPlace {
  std::string top, merge_head, pick_head;
  std::optional<std::string> head;
};

RepositoryPlace repository_place_of(const process::CommandOutput& output) {
  RepositoryPlace place;
  if (!output.code || (*output.code != 0 && *output.code != 1)) return place;
  std::string_view rest = output.out;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  auto last_line = [&] {
    const auto nl = rest.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    return std::string(line);
  };
  if (*output.code == 0) place.head = last_line();
  place.pick_head = last_line();
  place.merge_head = last_line();
  place.top = std::string(rest);
  if (place.head && place.head->empty()) place.head.reset();
  return place;
}

// The files of one checkout's changes, in git's order, until the status holds max_status_files;
// those of a nested checkout run through its path.
void add_status_files(GitStatus& status, const CheckoutChanges& changes, const std::string& work_tree,
                      const std::optional<std::string>& submodule) {
  auto through = [&](const std::string& path) { return submodule ? *submodule + "/" + path : path; };
  for (const auto& e : changes.parsed.entries) {
    if (status.files.size() == max_status_files) {
      status.truncated = true;
      return;
    }
    StatusFile f;
    f.path = through(e.path);
    if (e.orig_path) f.old_path = through(*e.orig_path);
    f.index = e.x == ' ' ? '.' : e.x;
    f.worktree = e.y == ' ' ? '.' : e.y;
    if (auto it = changes.counts.find(e.path); it != changes.counts.end()) {
      f.add = it->second.added;
      f.del = it->second.removed;
      f.binary = it->second.binary;
    } else if (e.x == '?') {
      auto [lines, binary] = count_text_lines((std::filesystem::path(work_tree) / e.path).string());
      f.add = lines;
      f.binary = binary;
    }
    f.submodule = submodule;
    status.files.push_back(std::move(f));
  }
}

// The gitlinks staged against HEAD in `diff-index --cached --raw -z` output: the top's status
// passes over every gitlink (it reads no nested repository), a gitlink the index added or moved
// among them.
std::vector<PorcelainEntry> staged_gitlinks(std::string_view raw_z) {
  std::vector<PorcelainEntry> out;
  std::size_t pos = 0;
  while (pos < raw_z.size()) {
    std::size_t meta_end = raw_z.find('\0', pos);
    if (meta_end == std::string_view::npos) break;
    std::size_t path_end = raw_z.find('\0', meta_end + 1);
    if (path_end == std::string_view::npos) break;
    std::string_view meta = raw_z.substr(pos, meta_end - pos);
    std::string_view path = raw_z.substr(meta_end + 1, path_end - meta_end - 1);
    pos = path_end + 1;
    // ":<mode> <mode> <oid> <oid> <status>"
    if (meta.size() < 16 || meta.front() != ':') continue;
    std::string_view modes = meta.substr(1, 13);
    if (modes.substr(0, 6) != "160000" && modes.substr(7, 6) != "160000") continue;
    out.push_back(PorcelainEntry{std::string(path), std::nullopt, meta.back(), ' ', false});
  }
  return out;
}

// The changes inside a nested repository, read as the top's are (with its own filter pins);
// nothing when it cannot be read.
rt::Task<std::optional<CheckoutChanges>> nested_changes(std::string top, NestedCheckout nested) {
  auto leading = co_await nested_filter_config(top, nested);
  if (!leading) co_return std::nullopt;
  std::vector<std::string> status_args = {"status", "--porcelain=v2", "-z", "-uall", "--ignore-submodules=all"};
  auto porcelain = co_await nested_git_output(top, nested, *leading, std::move(status_args));
  if (!porcelain || !porcelain->success()) co_return std::nullopt;
  CheckoutChanges changes{parse_status_porcelain_v2(porcelain->out), {}, {}};
  std::vector<std::string> head_args = {"rev-parse", "-q", "--verify", "HEAD"};
  auto head = co_await nested_git_output(top, nested, *leading, std::move(head_args));
  if (head && head->success() && !text::trim(head->out).empty()) changes.head = std::string(text::trim(head->out));
  if (changes.parsed.entries.empty()) co_return changes;
  std::vector<std::string> numstat_args = {"diff", "--numstat", "-z", "--no-ext-diff", "--no-textconv",
                                           "--ignore-submodules=all", diff_base(changes.head)};
  auto numstat = co_await nested_git_output(top, nested, without_index_refresh(*leading), std::move(numstat_args));
  if (numstat && numstat->success()) changes.counts = line_counts(numstat->out);
  co_return changes;
}

// The folder's pins as check_git_folder reads them, and, when asked (`where`), what the same first
// question of git's answered beside: a status's where_words, a press's top.
struct CheckedFolder {
  PressFolder press;
  std::optional<process::CommandOutput> where;
};
rt::Task<Result<CheckedFolder>> checked_folder(std::string folder, LfsStoreLook look, bool where);

// The status's rev-parse words: the top, where a merge or a cherry-pick would keep its head, and
// HEAD's commit (git exits 1 before the first commit).
constexpr std::string_view where_words[] = {"--show-toplevel", "--git-path", "MERGE_HEAD", "--git-path",
                                            "CHERRY_PICK_HEAD", "-q", "--verify", "HEAD"};

rt::Task<Result<process::CommandOutput>> no_output() { co_return process::CommandOutput{}; }

// The two lines of `text` (a line end after each), or nothing where it holds other than two.
std::optional<std::pair<std::string, std::string>> common_dir_and_top(std::string_view text) {
  const auto first = text.find('\n');
  if (first == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
  const std::string_view second = text.substr(first + 1, text.size() - first - 2);
  if (second.empty() || second.find('\n') != std::string_view::npos || first == 0) return std::nullopt;
  return std::pair(std::string(text.substr(0, first)), std::string(second));
}

rt::Task<GitStatus> compute_status(std::string folder, std::optional<std::vector<std::string>> known,
                                   std::optional<std::string> known_index) {
  GitStatus status;
  Result<std::vector<std::string>> leading = std::vector<std::string>{};
  // Where git stands is asked with the first question when the pins are read here: rev-parse
  // starts nothing the pins would hold.
  std::optional<process::CommandOutput> asked_where;
  if (known) {
    leading = std::move(*known);
  } else {
    auto checked = co_await checked_folder(folder, LfsStoreLook::reader, true);
    if (checked) {
      leading = std::move(checked->press.leading);
      asked_where = std::move(checked->where);
    } else {
      leading = std::unexpected(checked.error());
    }
  }
  if (!leading) {
    if (leading.error() != not_a_git_folder) status.error = leading.error();
    co_return status;
  }
  // Nothing of a nested repository here: what changed inside one is read below, repository by
  // repository.
  std::vector<std::string> status_args = {"status", "--porcelain=v2", "--branch", "-z", "-uall", "--ignore-submodules=all"};
  std::vector<std::string> where_args = {"rev-parse"};
  where_args.insert(where_args.end(), std::begin(where_words), std::end(where_words));
  auto asking = asked_where ? no_output() : git_output(folder, *leading, std::move(where_args));
  auto [porcelain, where, gh] =
      co_await rt::all(git_output(folder, *leading, std::move(status_args)), std::move(asking), gh_auth_status());
  if (asked_where) where = std::move(*asked_where);
  const RepositoryPlace place = where ? repository_place_of(*where) : RepositoryPlace{};
  const std::optional<std::string>& head = place.head;
  if (!porcelain) {
    status.error = porcelain.error();
    co_return status;
  }
  if (!porcelain->success()) {
    // A repository whose objects or refs cannot be read is not clean: its changes are unknown.
    std::string why = git_output_lines(*porcelain);
    status.error = fmt::format("The repository in {} cannot be read{}", folder, why.empty() ? "" : ": " + why);
    co_return status;
  }
  CheckoutChanges top_changes{parse_status_porcelain_v2(porcelain->out), {}, {}};
  // A stand-in the walls hold here is theirs, not a change, though its line be gone (another
  // worktree holds the user's file of that name).
  const std::string checkout_top = place.top.empty() ? folder : place.top;
  std::erase_if(top_changes.parsed.entries, [&](const PorcelainEntry& e) {
    return e.x == '?' && sandbox::held_stand_in(checkout_top + "/" + e.path);
  });
  const auto& parsed = top_changes.parsed;
  // From the index alone: nothing of a nested repository is read.
  std::optional<std::string> index_listing = std::move(known_index);
  if (!index_listing) {
    std::vector<std::string> index_args = {"ls-files", "-s", "-z"};
    if (auto index = co_await git_output(folder, *leading, std::move(index_args)); index && index->success())
      index_listing = std::move(index->out);
  }
  if (index_listing) status.gitlinks = gitlink_paths(*index_listing);
  // An untracked nested repository is one entry, its folder: a Commit of every file records it
  // as a gitlink.
  for (const auto& e : parsed.entries)
    if (e.x == '?' && e.path.size() > 1 && e.path.ends_with('/')) status.gitlinks.push_back(e.path.substr(0, e.path.size() - 1));

  std::vector<std::string> numstat_args = {"diff", "--numstat", "-z", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all", diff_base(head)};
  auto numstat = co_await run_git_capture(folder, without_index_refresh(*leading), std::move(numstat_args));
  if (numstat) top_changes.counts = line_counts(*numstat);
  const std::string top_folder = place.top.empty() ? folder : place.top;

  status.is_repo = true;
  status.branch = parsed.head;
  status.detached = parsed.detached;
  status.upstream = parsed.upstream;
  status.ahead = parsed.ahead;
  status.behind = parsed.behind;
  status.head = parsed.oid;
  add_status_files(status, top_changes, top_folder, std::nullopt);
  if (index_listing && !gitlink_paths(*index_listing).empty()) {
    // Against HEAD from the index alone (`--cached`): no nested repository is looked into.
    std::vector<std::string> staged_args = {"diff-index", "--cached", "--raw", "-z", "--no-renames",
                                            "--ignore-submodules=none", diff_base(head)};
    if (auto staged = co_await git_output(folder, *leading, std::move(staged_args)); staged && staged->success()) {
      CheckoutChanges links;
      for (auto& e : staged_gitlinks(staged->out))
        if (std::none_of(status.files.begin(), status.files.end(), [&](const StatusFile& f) { return f.path == e.path; }))
          links.parsed.entries.push_back(std::move(e));
      add_status_files(status, links, top_folder, std::nullopt);
    }
  }
  if (index_listing && !status.gitlinks.empty()) {
    const auto recorded = gitlink_entries(*index_listing);
    auto found = co_await nested_checkouts(top_folder, *leading, *index_listing);
    const std::vector<NestedCheckout> nested = found ? std::move(*found) : std::vector<NestedCheckout>{};
    std::vector<std::pair<const NestedCheckout*, CheckoutChanges>> inside;
    for (const auto& n : nested) {
      auto changes = co_await nested_changes(top_folder, n);
      if (!changes) continue;
      // A nested repository whose commit moved: its gitlink is a change of the top's.
      auto in_index = std::find_if(recorded.begin(), recorded.end(), [&](const auto& e) { return e.first == n.path; });
      if (changes->head && in_index != recorded.end() && in_index->second != *changes->head) {
        CheckoutChanges moved;
        moved.parsed.entries.push_back(PorcelainEntry{n.path, std::nullopt, ' ', 'M', false});
        add_status_files(status, moved, top_folder, std::nullopt);
      }
      inside.emplace_back(&n, std::move(*changes));
    }
    for (const auto& [n, changes] : inside) add_status_files(status, changes, n->work_tree, n->path);
  }
  status.clean = status.files.empty() && !status.truncated;
  auto absolute = [&](const std::string& path) {
    std::filesystem::path p(path);
    return p.is_absolute() ? p : std::filesystem::path(folder) / p;
  };
  auto there = [&](const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(absolute(path), ec);
  };
  if (!place.merge_head.empty()) status.merge_head_file = absolute(place.merge_head).string();
  status.merging = there(place.merge_head);
  status.picking = there(place.pick_head);
  status.heads_known = !place.merge_head.empty() && !place.pick_head.empty();
  status.gh_ready = gh;
  co_return status;
}

constexpr record::Field<StatusFile> status_file_fields[] = {
    {"path", &StatusFile::path},
    {"oldPath", &StatusFile::old_path},
    {"index", [](const StatusFile& f) { return Json(std::string(1, f.index)); }},
    {"worktree", [](const StatusFile& f) { return Json(std::string(1, f.worktree)); }},
    {"add", &StatusFile::add},
    {"del", &StatusFile::del},
    {"binary", &StatusFile::binary},
    record::Field<StatusFile>{"submodule", &StatusFile::submodule}.or_left_out(),
};

Json status_files_json(const GitStatus& s) {
  Json files = Json::array();
  for (const auto& f : s.files) files.push_back(record::to_json<StatusFile>(f, status_file_fields));
  return files;
}

constexpr record::Field<GitStatus> status_fields[] = {
    {"isRepo", &GitStatus::is_repo},
    {"branch", &GitStatus::branch},
    {"detached", &GitStatus::detached},
    {"upstream", &GitStatus::upstream},
    {"ahead", &GitStatus::ahead},
    {"behind", &GitStatus::behind},
    {"files", status_files_json},
    {"truncated", &GitStatus::truncated},
    {"clean", &GitStatus::clean},
    {"merging", &GitStatus::merging},
    {"ghReady", &GitStatus::gh_ready},
    {"head", &GitStatus::head},
    {"gitlinks", &GitStatus::gitlinks},
};

}  // namespace

Json git_status_json(const GitStatus& s) { return record::to_json<GitStatus>(s, status_fields); }

namespace {

rt::Task<Result<CheckedFolder>> checked_folder(std::string folder, LfsStoreLook look, bool where) {
  // One question for where git stands here, asked before the configuration is read: it needs
  // none of the pins that reading gives. A press also asks where the store is: in the common
  // git folder, as git-lfs finds it, and where the work tree's top is; a status, its where_words.
  const bool press = look == LfsStoreLook::press;
  std::vector<std::string> inside_args = {"rev-parse", "--is-inside-work-tree"};
  if (press) inside_args.insert(inside_args.end(), {"--path-format=absolute", "--git-common-dir"});
  if (where && press) inside_args.push_back("--show-toplevel");
  if (where && !press) inside_args.insert(inside_args.end(), std::begin(where_words), std::end(where_words));
  process::Command probe = git_read_command(folder, {}, inside_args);
  auto inside = co_await process::command_output(std::move(probe), git_query_limit);
  // A git that could not start says nothing about the folder: that error is the answer.
  if (!inside) co_return std::unexpected(inside.error());
  std::optional<process::CommandOutput> where_answer;
  if (where) {
    // Inside a work tree git says "true", then answers the rest. Where git found no repository
    // it says nothing, as to the first question alone; anywhere else (a git folder) that
    // question alone says what the folder is.
    constexpr std::string_view yes = "true\n";
    const bool answered = inside->code && (*inside->code == 0 || *inside->code == (press ? 0 : 1));
    std::optional<std::pair<std::string, std::string>> press_lines;  // the common git folder, the top
    if (answered && press && std::string_view(inside->out).starts_with(yes)) {
      const auto lines = common_dir_and_top(std::string_view(inside->out).substr(yes.size()));
      if (lines) press_lines = lines;
    }
    if (answered && press_lines) {
      where_answer = process::CommandOutput{press_lines->second, {}, 0};
      inside->out = std::string(yes) + press_lines->first;
    } else if (answered && !press && std::string_view(inside->out).starts_with(yes)) {
      where_answer = process::CommandOutput{inside->out.substr(yes.size()), {}, inside->code};
      inside->out.resize(yes.size());
      inside->code = 0;
    } else if (answered || !inside->out.empty()) {
      co_return co_await checked_folder(std::move(folder), look, false);
    }
  }
  std::optional<std::vector<std::string>> leading;
  if (inside->success()) leading = co_await repository_filter_config(folder, std::nullopt, look);
  if (!leading) {
    // A ".git" git cannot take (its objects or refs out of reach, a link to nothing) is a
    // repository that cannot be read, not a folder without one.
    if (auto dot_git = git_entry_above(folder)) {
      // git refuses another user's repository in words of its own ("dubious ownership").
      if (auto theirs = agent::other_users_folder(dot_git->parent_path())) co_return fail(*theirs);
      co_return failf("The repository in {} cannot be read: git could not open it", dot_git->parent_path().string());
    }
    co_return fail(std::string(not_a_git_folder));
  }
  const std::string_view out = inside->out;
  const auto first_end = out.find('\n');
  if (text::trim(out.substr(0, first_end)) != "true") co_return fail(std::string(not_a_git_folder));
  PressFolder checked{std::move(*leading), {}, {}};
  if (look == LfsStoreLook::press) {
    checked.common_dir = std::string(text::trim(first_end == std::string_view::npos ? "" : out.substr(first_end + 1)));
    if (checked.common_dir.empty())
      co_return failf("The repository in {} cannot be read: git did not name its git folder", folder);
    if (auto store = check_lfs_store(checked.common_dir); !store) co_return std::unexpected(store.error());
    if (where_answer) {
      std::error_code ec;
      auto top = std::filesystem::canonical(where_answer->out, ec);
      if (!ec) checked.top = top.string();
    }
  }
  co_return CheckedFolder{std::move(checked), std::move(where_answer)};
}

}  // namespace

rt::Task<Result<std::vector<std::string>>> check_git_folder(std::string folder, LfsStoreLook look) {
  auto checked = co_await checked_folder(std::move(folder), look, false);
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::move(checked->press.leading);
}

rt::Task<Result<PressFolder>> check_press_folder(std::string folder) {
  auto checked = co_await checked_folder(std::move(folder), LfsStoreLook::press, true);
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::move(checked->press);
}

rt::Task<GitStatus> git_status_porcelain(std::string folder, bool fresh, std::optional<std::vector<std::string>> leading,
                                         std::optional<std::string> index_listing) {
  auto entry = cache_entry(folder);
  co_await entry->lock.lock();
  struct Unlock {
    AsyncLock& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{entry->lock};
  if (!fresh && entry->stored && Clock::now() - entry->stored->second < std::chrono::seconds(1)) {
    co_return entry->stored->first;
  }
  // Walls holding a stand-in in another work tree of the repository may have left a line that now
  // hides a settings file the user made here.
  auto pruning = rt::run_blocking([&] { sandbox::prune_placeholder_lines(folder); });
  co_await std::move(pruning);
  GitStatus status = co_await compute_status(folder, std::move(leading), std::move(index_listing));
  if (!status.error) entry->stored = std::pair(status, Clock::now());
  co_return status;
}

rt::Task<GitStatus> status_after_press(std::string folder) {
  auto pins = co_await repository_filter_config(folder);
  if (!pins) co_return co_await git_status_porcelain(folder, true);
  co_return co_await git_status_porcelain(folder, true, std::move(*pins));
}

}  // namespace pellakin::coding_git
