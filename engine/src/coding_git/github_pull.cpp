#include "engine/src/coding_git/github_pull.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/workspace_repo.hpp"
#include "engine/src/coding_git/github_address.hpp"
#include "engine/src/sandbox/git_protection_excludes.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/profile_names.hpp"

namespace pellakin::coding_git {

namespace {

namespace stdfs = std::filesystem;

GithubPull pull_failed(std::string text) { return GithubPull{true, std::move(text)}; }

// A git of the sync (60 s); its failure text when it could not run or did not exit 0.
rt::Task<Result<process::CommandOutput>> pull_git(const std::string& folder, const GitOverrides& overrides,
                                                  std::vector<std::string> args) {
  auto ran = co_await workspace_git(folder, overrides, std::move(args));
  co_return git_ok_or_error(std::move(ran));
}

rt::Task<void> pull_git_ignored(const std::string& folder, const GitOverrides& overrides,
                                std::vector<std::string> args) {
  (void)co_await workspace_git(folder, overrides, std::move(args));
}

// The origin's default branch, checked.
rt::Task<Result<std::string>> pull_default_branch(const std::string& folder, const GitOverrides& overrides) {
  auto branch = co_await origin_head_branch(folder, overrides);
  if (!branch) co_return std::unexpected(branch.error());
  // A name from the remote becomes a ref of ours only when git takes it as a branch name.
  co_return co_await checked_branch_name(folder, *branch);
}

// The origin fetched, and its default branch with whether the origin has it (not yet: nothing
// on GitHub).
struct OriginBranch {
  std::string branch, ref;
  bool there = false;
};
rt::Task<Result<OriginBranch>> fetch_origin_branch(const std::string& folder, const GitOverrides& overrides) {
  auto fetched_run = pull_git(folder, overrides, {"fetch", "-q", "--no-recurse-submodules", "--upload-pack=git-upload-pack", "origin"});
  if (auto fetched = co_await std::move(fetched_run); !fetched) co_return std::unexpected(fetched.error());
  auto branch = co_await pull_default_branch(folder, overrides);
  if (!branch) co_return std::unexpected(branch.error());
  OriginBranch out{*branch, "refs/remotes/origin/" + *branch};
  auto exists = co_await git_rev_exists(folder, overrides, out.ref);
  if (!exists) co_return std::unexpected(exists.error());
  out.there = *exists;
  co_return out;
}

// What a clone into the folder finds besides nothing: the empty settings folders (".claude",
// ".vscode", ...) and the ".mcp.json" holding no server that the walls of the engine's git make
// in a workspace before git starts there, which `git clone` would refuse.
bool empty_but_for_the_engines(const std::string& folder, std::error_code& ec) {
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool made_file = std::find(sandbox::kRootSettingsFiles.begin(), sandbox::kRootSettingsFiles.end(), name) !=
                           sandbox::kRootSettingsFiles.end();
    if (made_file && sandbox::is_made_mcp_placeholder(it->path().string())) continue;
    const bool made = std::find(sandbox::kRootSettingsFolders.begin(), sandbox::kRootSettingsFolders.end(), name) !=
                      sandbox::kRootSettingsFolders.end();
    if (!made || !it->is_directory(ec) || it->is_symlink(ec)) return false;
    if (!stdfs::is_empty(it->path(), ec)) return false;
  }
  return !ec;
}

// A clone made in place: the folder becomes a repository of the origin checked out on its
// default branch, as `git clone` leaves it, without needing the folder empty.
rt::Task<GithubPull> clone_in_place(const std::string& folder, const std::string& repo) {
  GitOverrides none;
  auto init_run = pull_git(folder, none, {"init", "-q"});
  if (auto init = co_await std::move(init_run); !init) co_return pull_failed(init.error());
  sandbox::exclude_root_placeholders(folder);
  auto remote_run = pull_git(folder, none, {"remote", "add", "origin", repo});
  if (auto remote = co_await std::move(remote_run); !remote) co_return pull_failed(remote.error());
  auto overrides = co_await ensure_git_identity(folder);
  if (!overrides) co_return pull_failed(std::string(sync_settings_text));
  auto origin = co_await fetch_origin_branch(folder, *overrides);
  if (!origin) co_return pull_failed(origin.error());
  const std::string& branch = origin->branch;
  if (!origin->there) {
    // Nothing on GitHub yet: the branch is born with the run's push.
    auto head_run = pull_git(folder, *overrides, {"symbolic-ref", "HEAD", "refs/heads/" + branch});
    if (auto head = co_await std::move(head_run); !head) co_return pull_failed(head.error());
    co_return GithubPull{};
  }
  auto checkout_run = pull_git(folder, *overrides, {"checkout", "-q", "-B", branch, "--track", origin->ref});
  if (auto checkout = co_await std::move(checkout_run); !checkout) {
    // Files put there since the folder was found empty are never overwritten.
    if (checkout.error().find("would be overwritten") == std::string::npos) co_return pull_failed(checkout.error());
    co_return pull_failed(fmt::format("The workspace {} holds files of its own that GitHub's would overwrite, so "
                                      "GitHub's files were not brought into it",
                                      folder));
  }
  auto head_run = pull_git_ignored(folder, *overrides, {"remote", "set-head", "origin", branch});
  co_await std::move(head_run);
  co_return GithubPull{};
}

// A clone that failed leaves no repository behind, as `git clone` leaves none: the next run
// finds the folder empty again.
rt::Task<GithubPull> clone_into_empty(const std::string& folder, const std::string& repo) {
  GithubPull cloned = co_await clone_in_place(folder, repo);
  if (cloned.failed) {
    std::error_code ec;
    stdfs::remove_all(stdfs::path(folder) / ".git", ec);
  }
  co_return cloned;
}

// Files without git: they become a repository of the origin, committed, then merged with it.
rt::Task<GithubPull> adopt_files(const std::string& folder, const std::string& repo, const std::string& host) {
  GitOverrides none;
  auto init_run = pull_git(folder, none, {"init", "-q"});
  auto init = co_await std::move(init_run);
  if (!init) co_return pull_failed(init.error());
  // Its first commit takes none of the walls' placeholders.
  sandbox::exclude_root_placeholders(folder);
  auto remote_run = pull_git(folder, none, {"remote", "add", "origin", repo});
  auto remote = co_await std::move(remote_run);
  if (!remote) co_return pull_failed(remote.error());
  auto overrides = co_await ensure_git_identity(folder);
  if (!overrides) co_return pull_failed(std::string(sync_settings_text));
  auto branch = co_await pull_default_branch(folder, *overrides);
  if (!branch) co_return pull_failed(branch.error());
  auto head_run = pull_git(folder, *overrides, {"symbolic-ref", "HEAD", "refs/heads/" + *branch});
  auto head = co_await std::move(head_run);
  if (!head) co_return pull_failed(head.error());
  auto fetched_run = pull_git(folder, *overrides, {"fetch", "-q", "--no-recurse-submodules", "--upload-pack=git-upload-pack", "origin"});
  auto fetched = co_await std::move(fetched_run);
  if (!fetched) co_return pull_failed(fetched.error());
  std::string message = fmt::format("Files from {}", host);
  auto committed = co_await workspace_commit(folder, *overrides, message);
  if (!committed) co_return pull_failed(committed.error());
  const std::string ref = "refs/remotes/origin/" + *branch;
  auto exists = co_await git_rev_exists(folder, *overrides, ref);
  if (!exists) co_return pull_failed(exists.error());
  if (!*exists) co_return GithubPull{};
  auto merged = co_await merge_unrelated(folder, *overrides, ref);
  if (!merged) co_return pull_failed(merged.error());
  if (!*merged) co_return GithubPull{false, std::string(pull_conflict_text)};
  co_return GithubPull{};
}

// A repository of that origin: what the run left is committed, then rebased onto GitHub's.
rt::Task<GithubPull> pull_origin(const std::string& folder, const std::string& repo, const std::string& host) {
  auto overrides = co_await ensure_git_identity(folder);
  if (!overrides) co_return pull_failed(std::string(sync_settings_text));
  co_await abort_unfinished_merge(folder, *overrides);
  auto origin = co_await check_sync_origin(folder, repo);
  if (!origin) co_return pull_failed(origin.error());
  auto current = co_await git_symbolic_ref(folder, *overrides);
  if (!current) co_return GithubPull{false, std::string(sync_detached_text)};
  std::string branch = *current;
  auto fallback = co_await pull_default_branch(folder, *overrides);
  if (fallback && *fallback != *current) {
    auto undo_3 = pull_git_ignored(folder, *overrides, {"rebase", "--abort"});
    co_await std::move(undo_3);
    branch = *fallback;
  }
  std::string message = fmt::format("Edits left in the workspace on {}", host);
  auto committed = co_await workspace_commit(folder, *overrides, message);
  if (!committed) co_return pull_failed(committed.error());
  auto ran_run = workspace_git(folder, *overrides, {"pull", "--rebase", "-q", "--no-recurse-submodules", "--upload-pack=git-upload-pack", "origin", branch});
  auto ran = co_await std::move(ran_run);
  if (!ran) co_return pull_failed(ran.error());
  if (!ran->success()) {
    std::string why = git_output_lines(*ran);
    auto undo_4 = pull_git_ignored(folder, *overrides, {"rebase", "--abort"});
    co_await std::move(undo_4);
    co_return GithubPull{
        false, fmt::format("GitHub's latest changes could not be pulled, so the workspace was left as it was. {}", why)};
  }
  co_return GithubPull{};
}

// A repository without an origin: it gets this one, and GitHub's files when they merge.
rt::Task<GithubPull> join_origin(const std::string& folder, const std::string& repo, const std::string& host) {
  GitOverrides none;
  auto remote_run = pull_git(folder, none, {"remote", "add", "origin", repo});
  auto remote = co_await std::move(remote_run);
  if (!remote) co_return pull_failed(remote.error());
  auto overrides = co_await ensure_git_identity(folder);
  if (!overrides) co_return pull_failed(std::string(sync_settings_text));
  auto heads_run = pull_git(folder, *overrides, {"ls-remote", "--upload-pack=git-upload-pack", "--heads", "origin"});
  auto heads = co_await std::move(heads_run);
  if (!heads) co_return pull_failed(heads.error());
  if (text::trim(heads->out).empty()) co_return GithubPull{};  // nothing on GitHub yet: the push brings it
  auto origin = co_await fetch_origin_branch(folder, *overrides);
  if (!origin) co_return pull_failed(origin.error());
  if (!origin->there) co_return GithubPull{};
  const std::string& branch = origin->branch;
  const std::string& ref = origin->ref;
  std::string head_rev = "HEAD";
  auto head = co_await git_rev_exists(folder, *overrides, head_rev);
  if (!head) co_return pull_failed(head.error());
  if (!*head) {
    auto checkout_run = workspace_git(folder, *overrides, {"checkout", "-q", "-B", branch, ref});
    auto checkout = co_await std::move(checkout_run);
    if (checkout && checkout->success()) co_return GithubPull{};
  }
  std::string message = fmt::format("Files from {}", host);
  auto committed = co_await workspace_commit(folder, *overrides, message);
  if (!committed) co_return pull_failed(committed.error());
  auto merged = co_await merge_unrelated(folder, *overrides, ref);
  if (!merged) co_return pull_failed(merged.error());
  if (*merged) co_return GithubPull{};
  const std::string side = "cv/" + host;
  auto moved_run = pull_git(folder, *overrides, {"checkout", "-q", "-B", side});
  auto moved = co_await std::move(moved_run);
  if (!moved) co_return pull_failed(moved.error());
  co_return GithubPull{false, fmt::format("GitHub's files conflict with the workspace's files, so they were not merged. "
                                          "The workspace's files were kept on branch {}; it is pushed after this run.",
                                          side)};
}

}  // namespace

std::optional<std::string> github_sync_address(std::string_view repo) {
  std::string_view text = text::trim(repo);
  constexpr std::string_view web = "https://github.com/";
  if (text.starts_with(web)) text.remove_prefix(web.size());
  if (text.ends_with(".git")) text.remove_suffix(4);
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = text.substr(0, slash);
  std::string_view name = text.substr(slash + 1);
  if (!valid_repo_part(owner) || !valid_repo_part(name)) return std::nullopt;
  if (owner.starts_with('-') || name.starts_with('-')) return std::nullopt;
  return fmt::format("{}{}/{}", web, owner, name);
}

// A pull or merge a killed sync left half done is undone first, so one timeout cannot leave the
// workspace on a detached HEAD for good.
rt::Task<void> abort_unfinished_merge(std::string folder, GitOverrides overrides) {
  std::vector<std::string> dir_args = {"rev-parse", "--absolute-git-dir"};
  auto dir = co_await git_output(folder, overrides, dir_args);
  if (!dir || !dir->success()) co_return;
  stdfs::path git_dir = std::string(text::trim(dir->out));
  std::error_code ec;
  if (stdfs::exists(git_dir / "rebase-merge", ec) || stdfs::exists(git_dir / "rebase-apply", ec)) {
    auto undo_1 = pull_git_ignored(folder, overrides, {"rebase", "--abort"});
    co_await std::move(undo_1);
  }
  if (stdfs::exists(git_dir / "MERGE_HEAD", ec)) {
    auto undo_2 = pull_git_ignored(folder, overrides, {"merge", "--abort"});
    co_await std::move(undo_2);
  }
}

rt::Task<Result<bool>> merge_unrelated(std::string folder, GitOverrides overrides, std::string ref) {
  auto ran_run = workspace_git(folder, overrides, {"merge", "-q", "--allow-unrelated-histories", "--no-edit", ref});
  auto ran = co_await std::move(ran_run);
  if (!ran) co_return std::unexpected(ran.error());
  if (ran->success()) co_return true;
  auto undo_5 = pull_git_ignored(folder, overrides, {"merge", "--abort"});
  co_await std::move(undo_5);
  co_return false;
}

rt::Task<GithubPull> sync_workspace_from_github(std::string folder, std::string repo, std::string host) {
  auto address = github_sync_address(repo);
  if (!address) {
    co_return pull_failed("The service's repository is not a GitHub repository address, so the workspace was not synced.");
  }
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) co_return pull_failed(ec.message());
  RepoLock held = co_await git_common_dir(folder);
  if (!stdfs::exists(stdfs::symlink_status(stdfs::path(folder) / ".git", ec))) {
    const bool empty = empty_but_for_the_engines(folder, ec);
    if (ec) co_return pull_failed(ec.message());
    if (empty) co_return co_await clone_into_empty(folder, *address);
    co_return co_await adopt_files(folder, *address, host);
  }
  if (co_await workspace_git_dir(folder)) co_return co_await pull_origin(folder, *address, host);
  co_return co_await join_origin(folder, *address, host);
}

}  // namespace pellakin::coding_git
