#include "engine/src/coding_git/run_publish.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/text/line_split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/transport_words.hpp"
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

// The commit HEAD names, in full.
rt::Task<std::optional<std::string>> published_head(const std::string& folder, const GitOverrides& overrides) {
  std::vector<std::string> args = {"rev-parse", "--verify", "-q", "HEAD"};
  auto head = co_await git_output(folder, overrides, std::move(args));
  if (!head || !head->success() || text::trim(head->out).empty()) co_return std::nullopt;
  co_return std::string(text::trim(head->out));
}

// Whether `branch` of origin holds HEAD (its commit, or one built on it that is known here),
// asked of the origin itself; none when the origin could not be asked or its commit is unknown
// here.
rt::Task<std::optional<bool>> origin_holds_head(const std::string& folder, const GitOverrides& overrides,
                                                const std::string& branch) {
  auto head = co_await published_head(folder, overrides);
  if (!head) co_return std::nullopt;
  const std::string ref = "refs/heads/" + branch;
  std::vector<std::string> args = {"ls-remote", "--upload-pack=git-upload-pack", "origin", ref};
  auto listed = co_await workspace_git(folder, overrides, std::move(args));
  if (!listed || !listed->success()) co_return std::nullopt;
  std::string there;
  for (std::string_view line : text::split_lines(listed->out)) {
    auto tab = line.find('\t');
    if (tab != std::string_view::npos && text::trim(line.substr(tab + 1)) == ref) there = std::string(line.substr(0, tab));
  }
  if (there.empty()) co_return false;
  if (there == *head) co_return true;
  std::vector<std::string> ancestry = {"merge-base", "--is-ancestor", *head, there};
  auto built_on = co_await git_output(folder, overrides, std::move(ancestry));
  if (built_on && built_on->code == 0) co_return true;
  if (built_on && built_on->code == 1) co_return false;
  co_return std::nullopt;
}

// One push of HEAD to `branch` and what the origin holds after it.
struct PushOutcome {
  bool landed = false;
  bool behind = false;              // refused because the branch moved on
  std::string why_not;              // why the work is not there, in our words
  std::optional<std::string> note;  // the work is there, though git's push did not end cleanly
};

rt::Task<PushOutcome> push_and_look(const std::string& folder, const GitOverrides& overrides, const std::string& repo,
                                    const std::string& branch) {
  auto pushed = co_await push_workspace_head(folder, overrides, branch);
  const bool git_says_done = pushed && pushed->success();
  // git's answer alone is not where the work is: a push with another push address may fail after
  // the work landed, or land elsewhere than the origin.
  auto holds = co_await origin_holds_head(folder, overrides, branch);
  PushOutcome out;
  out.landed = holds.value_or(git_says_done);
  const std::string where = fmt::format("branch {} of {}", branch, repo);
  if (out.landed) {
    if (!git_says_done)
      out.note = fmt::format("The work reached {}, though its push did not end cleanly ({})", where,
                             pushed ? transport_failure_clause(*pushed) : pushed.error());
    co_return out;
  }
  if (!pushed) {
    out.why_not = fmt::format("the work could not be pushed to {}: {}", where, pushed.error());
  } else if (git_says_done) {
    out.why_not =
        fmt::format("the push ended without an error, but {} does not hold the work's commit, so the commit stays here", where);
  } else {
    out.behind = push_rejected_as_behind(pushed->out + "\n" + pushed->err);
    out.why_not = fmt::format("the work could not be pushed to {} ({}), so the commit stays here", where,
                              transport_failure_clause(*pushed));
  }
  co_return out;
}

// The work did not reach GitHub: the landing says why, and so does the task's first note.
void not_landed(PublishResult& result, std::string_view why) {
  std::string note = not_pushed_note(why);
  result.landing->note = note.substr(std::string_view("Not pushed: ").size());
  result.notes.push_back(std::move(note));
}

rt::Task<void> push_after_commit(const std::string& folder, const SyncOutcome& sync, const std::string& repo,
                                 PublishResult& result) {
  run::RunLanding& landing = *result.landing;
  const std::string& branch = sync.branch;
  const std::string ref = "refs/remotes/origin/" + branch;
  auto known = co_await git_rev_exists(folder, sync.overrides, ref);
  // A branch GitHub does not have yet is pushed whatever the count says.
  if (known && *known && !sync.has_work()) co_return;

  auto first = co_await push_and_look(folder, sync.overrides, repo, branch);
  if (first.landed) {
    landing.pushed = true;
    if (first.note) result.notes.push_back(rt::redact_secrets(*first.note));
    co_return;
  }
  if (!first.behind) {
    not_landed(result, first.why_not);
    co_return;
  }
  std::vector<std::string> fetch_args = {"fetch", "-q", "--no-recurse-submodules", "--upload-pack=git-upload-pack", "origin"};
  auto fetched = co_await workspace_git(folder, sync.overrides, std::move(fetch_args));
  if (!fetched || !fetched->success()) {
    const std::string why = fetched ? transport_failure_clause(*fetched) : fetched.error();
    not_landed(result, fmt::format("branch {} of {} moved on and could not be fetched to build on it ({}), so the "
                                   "commit stays here",
                                   branch, repo, why));
    co_return;
  }
  std::vector<std::string> rebase_args = {"rebase", "-q", "origin/" + branch};
  auto rebased = co_await workspace_git(folder, sync.overrides, std::move(rebase_args));
  if (rebased && rebased->success()) {
    auto again = co_await push_and_look(folder, sync.overrides, repo, branch);
    if (!again.landed) {
      not_landed(result, again.why_not);
      co_return;
    }
    landing.pushed = true;
    if (again.note) result.notes.push_back(rt::redact_secrets(*again.note));
    co_return;
  }
  // A conflict: the rebase is undone and the work goes up beside the branch.
  std::vector<std::string> abort_args = {"rebase", "--abort"};
  (void)co_await workspace_git(folder, sync.overrides, std::move(abort_args));
  auto side = co_await side_branch_name(folder, sync.overrides, branch);
  std::optional<PushOutcome> side_push;
  if (side) side_push = co_await push_and_look(folder, sync.overrides, repo, *side);
  if (side && side_push && side_push->landed) {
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
  co_await push_after_commit(folder, *synced, repo, result);
  co_return result;
}

}  // namespace pellakin::coding_git
