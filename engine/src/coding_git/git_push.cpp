#include "engine/src/coding_git/git_push.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/credential_handover.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/git_transport.hpp"
#include "engine/src/coding_git/hook_steps_remote.hpp"
#include "engine/src/coding_git/lfs_endpoint.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/workspace_repo.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace {

using namespace std::chrono_literals;

constexpr auto push_limit = 120s;
constexpr std::string_view non_fast_forward_text =
    "Push rejected: the remote has commits you do not have (non-fast-forward). Fetch and merge or rebase first";

}  // namespace

bool is_non_fast_forward(std::string_view text) {
  for (std::string_view mark : {"non-fast-forward", "[rejected]", "fetch first"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// Whether the user's configuration says a push of a branch with no upstream sets one.
rt::Task<bool> auto_sets_up_remote(const std::string& folder, const std::vector<std::string>& leading) {
  std::vector<std::string> args = {"config", "--type=bool", "--get", "push.autoSetupRemote"};
  auto value = co_await git_output_text(folder, leading, std::move(args));
  co_return value && text::trim(*value) == "true";
}

// The Push's word on a pre-push hook that moved `branch` from `told`, the commit that went up, to
// `now`: what it added stays local; any other move (a reset back, another line) is told as such.
rt::Task<std::string> branch_moved_notice(const std::string& folder, const std::vector<std::string>& leading,
                                          const std::string& branch, const std::string& told, const std::string& now) {
  std::vector<std::string> ancestry = {"merge-base", "--is-ancestor", told, now};
  auto built_on = co_await git_output(folder, leading, std::move(ancestry));
  if (built_on && built_on->code == 0)
    co_return fmt::format("The pre-push hook moved the branch after it was told what goes up: {} was pushed; what "
                          "the hook added to {}, up to {}, stays local (`git log {}..{}` shows it).",
                          told, branch, now, told, now);
  // Only git's 1 means "not an ancestor"; a failed check (128, a timeout, no git) says nothing of it.
  if (!built_on || built_on->code != 1)
    co_return fmt::format("The pre-push hook moved the branch after it was told what goes up: {} was pushed, and {} "
                          "now names {}.",
                          told, branch, now);
  co_return fmt::format("The pre-push hook moved the branch after it was told what goes up: {} was pushed, and {} "
                        "now names {}, which does not build on it (`git log --graph --oneline {} {}` shows both).",
                        told, branch, now, told, now);
}

}  // namespace

rt::Task<Result<PushRecord>> push_thread_branch(std::string folder, bool set_upstream, bool hooks, StepShell shell) {
  auto checked = co_await check_press_folder(folder);
  if (!checked) co_return std::unexpected(checked.error());
  const std::vector<std::string>* leading = &checked->leading;
  RepoLock held = co_await lock_common_dir(checked->common_dir);
  auto branch = co_await git_symbolic_ref(folder, *leading);
  if (!branch) co_return fail("Cannot push a detached HEAD");
  // A branch with no commit yet: git would answer in the words of a refspec or a revision.
  if (auto born = co_await git_rev_exists(folder, *leading, "HEAD"); born && !*born)
    co_return fail(fmt::format("The branch {} has no commit yet, so there is nothing to push: commit first", *branch));
  std::string remote;
  std::vector<std::string> remote_config = {"config", "--get", fmt::format("branch.{}.remote", *branch)};
  auto configured = co_await git_output_text(folder, *leading, std::move(remote_config));
  std::string_view configured_name = configured ? text::trim(*configured) : std::string_view();
  if (!configured_name.empty() && configured_name != ".") {
    remote = std::string(configured_name);
  } else {
    // The user's `push.autoSetupRemote` sets the upstream of a branch that has none, as their git does.
    if (!set_upstream) set_upstream = co_await auto_sets_up_remote(folder, *leading);
    if (!set_upstream) co_return fail("This branch has no upstream; push with set upstream");
    std::vector<std::string> remote_list = {"remote"};
    auto listed = co_await run_git_capture(folder, *leading, std::move(remote_list));
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<std::string> remotes;
    for (const auto& line : non_blank_lines(*listed)) remotes.emplace_back(text::trim(line));
    if (std::find(remotes.begin(), remotes.end(), "origin") != remotes.end()) {
      remote = "origin";
    } else if (remotes.size() == 1) {
      remote = remotes[0];
    } else {
      co_return fail("No remote to push to");
    }
  }
  if (!valid_git_ref(remote)) co_return fail("Invalid remote name");
  // The remote's receive program is git's own, never one the repository names, and a nested
  // repository is never pushed on the way.
  std::vector<std::string> args = {"push", "--recurse-submodules=no", "--receive-pack=git-receive-pack"};
  args.insert(args.end(), {"--", remote, fmt::format("HEAD:refs/heads/{}", *branch)});
  std::vector<std::string> addresses = co_await remote_addresses(folder, *leading, remote, true);
  if (addresses.empty()) addresses.push_back(remote);
  if (auto refused = push_into_the_home_layer(folder, remote, addresses)) co_return fail(*refused);
  const std::string& address = addresses.front();
  HookPlan plan = co_await plan_hooks(folder, *leading, hooks);
  // A refusal once the hooks have run names the ones left running too.
  const auto fail_after_hooks = [&plan](std::string why) { return fail(after_hooks(plan, std::move(why))); };
  // Where a pre-push hook ran: the commit it was told goes up, and what the branch named once it
  // ended (none where git could not say).
  std::optional<std::string> told;
  std::optional<std::string> branch_after;
  if (plan.run_hooks) {
    // git's own pre-push input: the ref pushed and what the remote is known to have of it.
    std::vector<std::string> head_args = {"rev-parse", "HEAD"};
    auto head = co_await run_git_capture(folder, *leading, std::move(head_args));
    if (!head) {
      co_await end_hooks(plan);
      co_return std::unexpected(head.error());
    }
    std::vector<std::string> known_args = {"rev-parse", "-q", "--verify", fmt::format("refs/remotes/{}/{}", remote, *branch)};
    auto known = co_await git_output_text(folder, *leading, std::move(known_args));
    std::string theirs = known && !text::trim(*known).empty() ? std::string(text::trim(*known)) : std::string(40, '0');
    std::string line = fmt::format("refs/heads/{} {} refs/heads/{} {}\n", *branch, text::trim(*head), *branch, theirs);
    // As git's own push, what goes up is what the hook is told, fixed before it runs: a commit a
    // hook makes (or amends) on the branch is never pushed unseen.
    args.back() = fmt::format("{}:refs/heads/{}", text::trim(*head), *branch);
    Result<std::string> top = checked->top;
    if (top->empty()) top = co_await git_rev_parse(folder, *leading);
    if (!top) {
      co_await end_hooks(plan);
      co_return std::unexpected(top.error());
    }
    std::vector<std::string> push_args = {remote, address};
    // git-lfs's upload needs the credential, which no run's step gets: its hook skips it, and the
    // engine's own step uploads what the Push sends.
    const bool lfs = pushes_lfs(plan, *top);
    HookEnv hook_env;
    if (lfs) hook_env.emplace_back("GIT_LFS_SKIP_PUSH", "1");
    // A hook in the walls reads the remote it is pushed to through the engine, never with the
    // user's credential in its view.
    std::optional<HookRemote> served;
    if (plan.walled && has_hook(plan, "pre-push")) {
      const std::string fetch_address = (co_await remote_address(folder, *leading, remote, false)).value_or(address);
      served = co_await serve_remote_to_hooks(folder, *leading, remote, fetch_address);
      if (served) hook_env.insert(hook_env.end(), served->env.begin(), served->env.end());
    }
    // The hooks' walls end before the engine's own steps that hold the credential.
    auto hooked = co_await run_hook_step(plan, shell, "pre-push", *top, push_args, line, hook_env);
    co_await end_hooks(plan);
    if (!hooked) co_return fail_after_hooks(hooked.error());
    if (has_hook(plan, "pre-push")) {
      told = std::string(text::trim(*head));
      // Read as the hook left it, before the transfer, while a turn or the user's terminal may
      // commit too; the branch, not HEAD, which a hook that switched branches moves.
      std::vector<std::string> branch_args = {"rev-parse", "--verify", "-q", fmt::format("refs/heads/{}", *branch)};
      auto now = co_await git_output_text(folder, *leading, std::move(branch_args));
      if (now && !text::trim(*now).empty()) branch_after = std::string(text::trim(*now));
    }
    if (lfs) {
      // The objects go where the user's configuration sends them, never where a tracked
      // `.lfsconfig` (which a run may write) would.
      auto pins = co_await lfs_upload_pins(*top, remote, address);
      // The credential goes to git's host and to the LFS host the user's configuration names.
      std::vector<std::string> upload_addresses = addresses;
      for (auto& lfs_address : lfs_pinned_addresses(pins))
        if (credential_target(lfs_address) &&
            std::find(upload_addresses.begin(), upload_addresses.end(), lfs_address) == upload_addresses.end())
          upload_addresses.push_back(std::move(lfs_address));
      process::Command upload = git_transport_command(folder, plan.leading, false, upload_addresses);
      upload.args(pins);
      upload.args({"lfs", "pre-push", "--", remote, address});
      auto uploaded = co_await process::command_output(std::move(upload), push_limit, line);
      if (!uploaded) co_return fail_after_hooks(uploaded.error());
      if (!uploaded->success()) {
        std::string why = git_output_lines(*uploaded);
        co_return fail_after_hooks(why.empty() ? "The LFS objects could not be uploaded, so nothing was pushed" : why);
      }
    }
  } else {
    // No hooks folder to run from (git could not name one): the hold still ends as the press's.
    co_await end_hooks(plan);
  }
  process::Command push = git_transport_command(folder, plan.leading, false, addresses);
  push.args(args);
  auto pushed = co_await process::command_output(std::move(push), push_limit);
  if (!pushed) co_return fail_after_hooks(pushed.error());
  std::string combined = pushed->err + pushed->out;
  if (!pushed->success()) {
    if (is_non_fast_forward(combined)) co_return fail_after_hooks(std::string(non_fast_forward_text));
    co_return fail_after_hooks(transport_error(*pushed, folder, remote, address));
  }
  // The upstream goes into the repository's configuration, which git inside a run's walls
  // cannot write.
  if (set_upstream) {
    for (const auto& [key, value] : {std::pair{fmt::format("branch.{}.remote", *branch), remote},
                                     std::pair{fmt::format("branch.{}.merge", *branch), fmt::format("refs/heads/{}", *branch)}}) {
      process::Command config = git_config_command(folder, *leading);
      config.args({"config", "--", key, value});
      auto set = co_await process::command_output(std::move(config), git_query_limit);
      if (!set) co_return fail_after_hooks(set.error());
      if (!set->success()) co_return fail_after_hooks(git_output_lines(*set));
    }
  }
  std::optional<std::string> notice;
  if (told && branch_after && *branch_after != *told)
    notice = co_await branch_moved_notice(folder, *leading, *branch, *told, *branch_after);
  if (auto left = hooks_left_running(plan)) notice = notice ? *notice + " " + *left : *left;
  (void)co_await status_after_press(folder);
  co_return PushRecord{remote, *branch, rt::redact_secrets(text::trim(combined)), std::move(notice)};
}

}  // namespace pellakin::coding_git
