#include "engine/src/coding_git/stage_changes.hpp"

#include <fmt/format.h>

#include <set>

#include "base/process/command_output.hpp"
#include "base/rt/runtime.hpp"
#include "base/text/line_split.hpp"
#include "base/text/split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_names.hpp"

namespace pellakin::coding_git {

namespace {

rt::Task<Result<process::CommandOutput>> stage_git(const StageRequest& request, std::vector<std::string> args,
                                                   std::optional<std::string> input) {
  process::Command command = git_read_command(request.folder, request.leading, args);
  if (request.nested) aim_at_nested(command, *request.nested);
  for (const auto& [name, value] : request.env) command.env(name, value);
  if (input) co_return co_await process::command_output(std::move(command), request.limit, std::move(*input));
  co_return co_await process::command_output(std::move(command), request.limit);
}

// An `add` of the request: where it keeps going past unreadable files, ending with 1 (no other
// failure of git's ends so) counts as staged, its complaints kept for the caller.
rt::Task<Result<void>> stage_add(const StageRequest& request, std::vector<std::string> args, std::string input) {
  if (request.unread_errors) args.insert(args.begin() + 1, std::string(kKeepGoingOption));
  auto added = co_await stage_git(request, std::move(args), std::move(input));
  if (!added) co_return std::unexpected(added.error());
  if (request.unread_errors && added->code == 1 && !unread_files(added->err).empty()) {
    *request.unread_errors += added->err;
    co_return Result<void>{};
  }
  if (!added->success()) co_return fail(git_output_lines(*added));
  co_return Result<void>{};
}

void add_nul_terminated(std::string& out, std::string_view item) {
  out += item;
  out.push_back('\0');
}

bool within_any(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& f : folders)
    if (path == f || (path.size() > f.size() && path.starts_with(f) && path[f.size()] == '/')) return true;
  return false;
}

// `git add -A` with paths the walls hide left out. git reports an ignored folder as an error as
// soon as a pathspec of `add -A` names anything inside it, even to exclude it (a dotfiles home
// ignores everything it does not track, `~/.ssh` among it), so the tracked files are updated on
// their own (`add -u`, which looks for no new file) and the new ones git would take are named
// one by one, the hidden ones left out.
rt::Task<Result<void>> stage_around_hidden(const StageRequest& request, std::string specs,
                                           const std::vector<std::string>& hidden) {
  for (const auto& h : hidden) add_nul_terminated(specs, fmt::format(":(exclude,literal){}", h));
  std::vector<std::string> update_args = {"add", "-u", "--pathspec-from-file=-", "--pathspec-file-nul"};
  auto updated = co_await stage_add(request, std::move(update_args), std::move(specs));
  if (!updated) co_return updated;

  std::vector<std::string> top_args = {"rev-parse", "--show-toplevel"};
  auto top = co_await stage_git(request, std::move(top_args), std::nullopt);
  if (!top) co_return std::unexpected(top.error());
  if (!top->success()) co_return fail(git_output_lines(*top));
  const std::string top_folder(text::trim(top->out));
  std::vector<std::string> others_args = {"ls-files", "-z", "--others", "--exclude-standard", "--full-name", ":(top)"};
  auto others = co_await stage_git(request, std::move(others_args), std::nullopt);
  if (!others) co_return std::unexpected(others.error());
  if (!others->success()) co_return fail(git_output_lines(*others));
  std::string fresh;
  std::string_view rest = others->out;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string path(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (path.ends_with('/')) path.pop_back();
    if (path.empty() || (request.paths && !request.paths->empty() && !chosen_path(path, *request.paths))) continue;
    if (within_any(top_folder + "/" + path, hidden)) continue;
    add_nul_terminated(fresh, fmt::format(":(top,literal){}", path));
  }
  if (fresh.empty()) co_return Result<void>{};
  std::vector<std::string> add_args = {"add", "--pathspec-from-file=-", "--pathspec-file-nul"};
  co_return co_await stage_add(request, std::move(add_args), std::move(fresh));
}

// Which of `paths` (absolute) git's ignore rules leave out of an `add -A`, as git itself reads
// them (a negating .gitignore included); none where git cannot say.
rt::Task<std::set<std::string>> ignored_of(const StageRequest& request, std::vector<std::string> paths) {
  std::set<std::string> out;
  if (paths.empty()) co_return out;
  std::string input;
  for (const auto& p : paths) add_nul_terminated(input, p);
  std::vector<std::string> args = {"check-ignore", "-z", "--stdin"};
  auto checked = co_await stage_git(request, std::move(args), std::move(input));
  // 1: none of them is ignored; anything but 0 or 1 is an error.
  if (!checked || !checked->success()) co_return out;
  for (std::string_view path : text::split(checked->out, '\0'))
    if (!path.empty()) out.emplace(path);
  co_return out;
}

}  // namespace

std::vector<UnreadFile> unread_files(std::string_view git_errors) {
  constexpr std::string_view kNotIndexed = "error: unable to index file '";
  constexpr std::string_view kOpen = "error: open(\"";
  std::vector<UnreadFile> out;
  std::string why;  // from the line before, which names the same file
  std::string opened;
  for (std::string_view line : text::split_lines(git_errors)) {
    if (line.starts_with(kOpen)) {
      auto close = line.rfind("\"): ");
      if (close == std::string_view::npos || close < kOpen.size()) continue;
      opened = std::string(line.substr(kOpen.size(), close - kOpen.size()));
      why = std::string(line.substr(close + 4));
    } else if (line.starts_with(kNotIndexed) && line.ends_with('\'') && line.size() > kNotIndexed.size()) {
      std::string path(line.substr(kNotIndexed.size(), line.size() - kNotIndexed.size() - 1));
      bool seen = false;
      for (const auto& u : out) seen = seen || u.path == path;
      if (!seen) out.push_back({path, path == opened ? why : std::string()});
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> gitlink_entries(std::string_view listing_z) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view entry : text::split(listing_z, '\0')) {
    auto tab = entry.find('\t');
    if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
    // "<mode> <oid> <stage>" (ls-files) or "<mode> commit <oid>" (ls-tree).
    std::string_view head = entry.substr(7, tab - 7);
    if (head.starts_with("commit ")) head.remove_prefix(7);
    out.emplace_back(std::string(entry.substr(tab + 1)), std::string(head.substr(0, head.find(' '))));
  }
  return out;
}

std::vector<std::string> gitlink_paths(std::string_view ls_files_z) {
  std::vector<std::string> out;
  for (auto& [path, oid] : gitlink_entries(ls_files_z)) out.push_back(std::move(path));
  return out;
}

bool chosen_path(std::string_view path, const std::vector<std::string>& chosen) {
  for (std::string_view c : chosen) {
    while (c.ends_with('/')) c.remove_suffix(1);
    if (c.empty() || c == "." || path == c || (path.starts_with(c) && path[c.size()] == '/')) return true;
  }
  return false;
}

rt::Task<Result<StagingPlan>> plan_staging(StageRequest request) {
  auto list = [&]() -> rt::Task<Result<process::CommandOutput>> {
    if (request.index_listing) co_return process::CommandOutput{std::move(*request.index_listing), {}, 0};
    std::vector<std::string> list_args = {"ls-files", "-s", "-z"};
    co_return co_await stage_git(request, std::move(list_args), std::nullopt);
  };
  auto listing = list();
  // What a sandboxed run's walls hide is never hashed into objects the run can read; a tracked
  // one keeps its index entry. Read beside the index listing (it reads the walls' rules, which
  // costs as long as the listing of a small tree).
  const std::string folder = request.nested ? request.nested->work_tree : request.folder;
  auto hiding = rt::run_blocking([folder] { return hidden_from_runs(folder); });
  // A settings stand-in walls hold here is theirs, not a change, even where its exclude line went
  // (a user's file of its name in another worktree); one git ignores needs no exclusion, and
  // keeps the staging one `git add` (a walled turn's checkpoint one start of the walls).
  const std::vector<std::string> held = request.nested ? std::vector<std::string>{} : sandbox::held_stand_ins_below(folder);
  auto ignoring = ignored_of(request, held);
  auto all = rt::all(std::move(listing), std::move(hiding), std::move(ignoring));
  auto [listed, hidden, ignored] = co_await std::move(all);
  if (!listed) co_return std::unexpected(listed.error());
  if (!listed->success()) co_return fail(git_output_lines(*listed));
  StagingPlan plan;
  for (auto& path : gitlink_paths(listed->out))
    if (!request.paths || request.paths->empty() || chosen_path(path, *request.paths))
      plan.gitlinks.push_back(std::move(path));

  if (!request.paths || request.paths->empty()) {
    add_nul_terminated(plan.specs, ":(top)");
  } else {
    for (const auto& p : *request.paths) add_nul_terminated(plan.specs, fmt::format(":(top,literal){}", p));
  }
  for (const auto& g : plan.gitlinks) add_nul_terminated(plan.specs, fmt::format(":(exclude,top,literal){}", g));
  if (!hidden) co_return std::unexpected(hidden.error());
  plan.hidden = std::move(*hidden);
  // A tracked file of a stand-in's name is the user's.
  const std::string real = sandbox::canonicalize_lenient(folder);
  for (const auto& file : held) {
    const std::string tab_path = "\t" + file.substr(std::min(file.size(), real.size() + 1)) + std::string(1, '\0');
    if (listed->out.find(tab_path) == std::string::npos && !ignored.contains(file)) plan.hidden.push_back(file);
  }
  plan.index_listing = std::move(listed->out);
  co_return plan;
}

rt::Task<Result<void>> carry_out_staging(StageRequest request, StagingPlan plan) {
  if (plan.hidden.empty()) {
    std::vector<std::string> add_args(kStageAllArgs.begin(), kStageAllArgs.end());
    auto added = co_await stage_add(request, std::move(add_args), std::move(plan.specs));
    if (!added) co_return added;
  } else {
    auto staged = co_await stage_around_hidden(request, std::move(plan.specs), plan.hidden);
    if (!staged) co_return staged;
  }
  if (plan.gitlinks.empty()) co_return Result<void>{};

  std::string names;
  for (const auto& g : plan.gitlinks) add_nul_terminated(names, g);
  std::vector<std::string> update_args = {"update-index", "--add", "--remove", "-z", "--stdin"};
  auto updated = co_await stage_git(request, std::move(update_args), std::move(names));
  if (!updated) co_return std::unexpected(updated.error());
  if (!updated->success()) co_return fail(git_output_lines(*updated));
  co_return Result<void>{};
}

rt::Task<Result<void>> stage_changes(StageRequest request) {
  auto planning = plan_staging(request);
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::unexpected(plan.error());
  co_return co_await carry_out_staging(std::move(request), std::move(*plan));
}

}  // namespace pellakin::coding_git
