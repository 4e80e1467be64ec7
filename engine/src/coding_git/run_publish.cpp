#include "engine/src/coding_git/run_publish.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/workspace_repo.hpp"
#include "engine/src/coding_git/workspace_sync.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace {

namespace stdfs = std::filesystem;

std::string not_pushed_note(std::string_view why) {
  return pipeline::truncate_with_ellipsis(rt::redact_secrets(fmt::format("Not pushed: {}", why)), 300);
}

std::string first_line_of(const std::string& message) { return message.substr(0, message.find('\n')); }

// The side branch for work the target branch cannot take: "cv/{branch}", or with the time when
// GitHub has that one already.
rt::Task<Result<std::string>> side_branch_name(const std::string& folder, const GitOverrides& overrides,
                                               const std::string& branch) {
  std::string side = "cv/" + branch;
  std::vector<std::string> args = {"ls-remote", "--upload-pack=git-upload-pack", "--exit-code", "--heads", "origin", "refs/heads/" + side};
  auto listed = co_await workspace_git(folder, overrides, std::move(args));
  if (!listed) co_return std::unexpected(listed.error());
  if (listed->code == 0) side = fmt::format("cv/{}-{}", branch, unix_now_secs());
  co_return co_await checked_branch_name(folder, side);
}

// The repository is the workspace's own, not one it is a linked worktree of.
rt::Task<bool> own_repository(const std::string& folder) {
  std::string key = co_await repository_key(folder);
  std::error_code ec;
  auto own = stdfs::canonical(stdfs::path(folder) / ".git", ec);
  co_return !ec && own.string() == key;
}

rt::Task<void> push_after_commit(const std::string& folder, const SyncOutcome& sync, PublishResult& result) {
  run::RunLanding& landing = *result.landing;
  const std::string& branch = sync.branch;
  const std::string ref = "refs/remotes/origin/" + branch;
  auto known = co_await git_rev_exists(folder, sync.overrides, ref);
  // A branch GitHub does not have yet is pushed whatever the count says.
  if (known && *known && !sync.has_work()) co_return;

  auto pushed = co_await push_workspace_head(folder, sync.overrides, branch);
  if (!pushed) {
    result.notes.push_back(not_pushed_note(pushed.error()));
    co_return;
  }
  if (pushed->success()) {
    landing.pushed = true;
    co_return;
  }
  std::string refusal = pushed->out + "\n" + pushed->err;
  if (!push_rejected_as_behind(refusal)) {
    result.notes.push_back(not_pushed_note(git_output_lines(*pushed)));
    co_return;
  }
  std::vector<std::string> fetch_args = {"fetch", "-q", "--no-recurse-submodules", "--upload-pack=git-upload-pack", "origin"};
  auto fetched_run = workspace_git(folder, sync.overrides, std::move(fetch_args));
  auto fetched_out = co_await std::move(fetched_run);
  auto fetched = git_ok_or_error(std::move(fetched_out));
  if (!fetched) {
    result.notes.push_back(not_pushed_note(fetched.error()));
    co_return;
  }
  std::vector<std::string> rebase_args = {"rebase", "-q", "origin/" + branch};
  auto rebased = co_await workspace_git(folder, sync.overrides, std::move(rebase_args));
  if (rebased && rebased->success()) {
    auto again = co_await push_workspace_head(folder, sync.overrides, branch);
    if (again && again->success()) {
      landing.pushed = true;
    } else {
      result.notes.push_back(not_pushed_note(again ? git_output_lines(*again) : again.error()));
    }
    co_return;
  }
  // A conflict: the rebase is undone and the work goes up beside the branch.
  std::vector<std::string> abort_args = {"rebase", "--abort"};
  (void)co_await workspace_git(folder, sync.overrides, std::move(abort_args));
  auto side = co_await side_branch_name(folder, sync.overrides, branch);
  std::optional<Result<process::CommandOutput>> side_push;
  if (side) side_push = co_await push_workspace_head(folder, sync.overrides, *side);
  if (side && side_push && *side_push && (*side_push)->success()) {
    landing.pushed = true;
    landing.work_branch = *side;
    landing.note = fmt::format("{} could not take the work, so it is on the GitHub branch {}.", branch, *side);
  } else {
    landing.note =
        fmt::format("the work conflicts with {} on GitHub, so nothing was pushed; it stays on this chat's branch", branch);
  }
  result.notes.push_back(rt::redact_secrets(*landing.note));
}

}  // namespace

rt::Task<Result<process::CommandOutput>> push_workspace_head(std::string folder, GitOverrides overrides,
                                                             std::string branch) {
  std::vector<std::string> args = {"push", "-q", "--recurse-submodules=no", "--receive-pack=git-receive-pack", "origin", "HEAD:refs/heads/" + branch};
  co_return co_await workspace_git(std::move(folder), std::move(overrides), std::move(args));
}

bool push_rejected_as_behind(std::string_view output) {
  for (std::string_view sign : {"non-fast-forward", "[rejected]", "fetch first", "failed to push some refs"}) {
    if (output.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

rt::Task<PublishResult> publish_workspace(std::string folder, std::string repo, std::string message,
                                          std::optional<std::string> hold) {
  PublishResult result;
  RepoLock held = co_await git_common_dir(folder);
  if (!co_await own_repository(folder)) {
    result.notes.emplace_back(sync_other_repo_text);
    co_return result;
  }
  auto synced = co_await sync_workspace_with_origin(folder, repo, message);
  if (!synced) {
    result.notes.push_back(synced.error());
    co_return result;
  }
  run::RunLanding landing;
  landing.branch = synced->branch;
  landing.subject = rt::redact_secrets(first_line_of(message));
  landing.repo = repo;
  std::vector<std::string> sha_args = {"rev-parse", "--short=7", "HEAD"};
  auto sha = co_await git_output(folder, synced->overrides, std::move(sha_args));
  if (sha && sha->success() && !text::trim(sha->out).empty()) landing.sha = std::string(text::trim(sha->out));
  result.landing = std::move(landing);
  if (hold) {
    result.landing->note = *hold;
    result.notes.push_back(*hold);
    co_return result;
  }
  co_await push_after_commit(folder, *synced, result);
  co_return result;
}

}  // namespace pellakin::coding_git
