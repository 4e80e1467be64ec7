#include "engine/src/coding_git/git_writes.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent_record/folder_rules.hpp"
#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/coding_git/coding_status.hpp"
#include "engine/src/coding_git/git_commit.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_push.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/git_transport.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/coding_git/worktree_prepare.hpp"
#include "engine/src/coding_git/worktree_remove.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace {

using namespace std::chrono_literals;

constexpr auto fetch_limit = 60s;

// Whether the repository's hooks run for the chat's own commit or push, as the user's git would
// run them: where a sandboxed run may write the folder, only inside that run's walls; for an
// agent whose runs are sandboxed (which could have made the hooks) never outside.
bool hooks_may_run(const agent::Agent& agent, const std::string& folder) {
  if (git_runs_confined(folder)) return true;
  return !agent.coding.sandbox;
}

// Where the walls hold the folder, the engine's git there writes as the engine's user and no
// other: in another user's repository a Commit would meet git's "index.lock: Permission denied"
// and a Push land without recording it. Every press gets the sentence the folder got when it was
// chosen instead.
std::optional<std::string> other_users_repository(const std::string& folder) {
  if (!git_runs_confined(folder)) return std::nullopt;
  if (auto theirs = agent::other_users_folder(folder)) return theirs;
  auto checkout = recorded_checkout(folder);
  if (checkout && *checkout)
    if (auto theirs = agent::other_users_folder((*checkout)->common_dir)) return theirs;
  return std::nullopt;
}

// The shell a hook of the chat's folder runs through: the narrowest walls of the runs that may
// write it (a thread's own in its worktree), whichever agent's chat the press is in.
StepShell hook_shell(const AgentThreadContext& context) {
  return [folder = context.folder]() -> Result<std::optional<core::GitWalls>> {
    return git_walls(folder, "/bin/sh", core::git_places::hook);
  };
}

}  // namespace

rt::Task<dispatch::CommandReply> git_commit_command(dispatch::CommandContext ctx, GitCommitRequest r) {
  auto context = co_await chat_context(ctx.core, r);
  if (!context) co_return std::unexpected(context.error());
  auto split = split_commit_message(r.message);
  if (!split) co_return std::unexpected(split.error());
  const std::string& folder = context->folder;
  auto checked = co_await check_press_folder(folder);
  if (!checked) co_return std::unexpected(checked.error());
  if (auto theirs = other_users_repository(folder)) co_return fail(*theirs);
  bool hooks = hooks_may_run(context->agent, folder);
  auto committed = co_await commit_changes(folder, checked->leading, *split, r.paths, r.amend, hooks,
                                           hook_shell(*context), checked->common_dir, checked->top);
  if (!committed) co_return std::unexpected(committed.error());
  Json reply = Json::object();
  reply["sha"] = committed->sha;
  reply["subject"] = rt::redact_secrets(committed->subject);
  if (!committed->new_gitlinks.empty()) {
    reply["gitlinks"] = committed->new_gitlinks;
    std::string names;
    for (const auto& g : committed->new_gitlinks) names += (names.empty() ? "" : ", ") + g;
    reply["notice"] = fmt::format("Recorded as a nested repository's commit (a gitlink), not as files: {}", names);
  }
  for (const auto* said : {&committed->hooks_changed, &committed->hook_notice}) {
    if (!*said) continue;
    const std::string before = reply.value("notice", "");
    reply["notice"] = before.empty() ? **said : before + " " + **said;
  }
  schedule_coding_status(ctx.core, r.agent_id, r.thread_id);
  co_return json::write(reply);
}

rt::Task<dispatch::CommandReply> git_push_command(dispatch::CommandContext ctx, GitPushRequest r) {
  auto context = co_await chat_context(ctx.core, r);
  if (!context) co_return std::unexpected(context.error());
  if (auto theirs = other_users_repository(context->folder)) co_return fail(*theirs);
  bool hooks = hooks_may_run(context->agent, context->folder);
  auto pushed = co_await push_thread_branch(context->folder, r.set_upstream, hooks, hook_shell(*context));
  if (!pushed) co_return std::unexpected(pushed.error());
  Json reply = Json::object();
  reply["remote"] = pushed->remote;
  reply["branch"] = pushed->branch;
  reply["output"] = pushed->output;
  if (pushed->notice) reply["notice"] = *pushed->notice;
  schedule_coding_status(ctx.core, r.agent_id, r.thread_id);
  co_return json::write(reply);
}

rt::Task<dispatch::CommandReply> git_fetch_command(dispatch::CommandContext ctx, dispatch::AgentThreadRequest r) {
  auto context = co_await chat_context(ctx.core, r);
  if (!context) co_return std::unexpected(context.error());
  const std::string& folder = context->folder;
  auto leading = co_await check_git_folder(folder);
  if (!leading) co_return std::unexpected(leading.error());
  // git's own default remote: the branch's, else origin.
  std::string remote = "origin";
  if (auto branch = co_await git_symbolic_ref(folder, *leading)) {
    std::vector<std::string> remote_config = {"config", "--get", fmt::format("branch.{}.remote", *branch)};
    auto configured = co_await git_output_text(folder, *leading, std::move(remote_config));
    if (configured && !text::trim(*configured).empty()) remote = std::string(text::trim(*configured));
  }
  const std::string address = (co_await remote_address(folder, *leading, remote, false)).value_or(remote);
  process::Command fetch = git_transport_command(folder, *leading, false, address);
  fetch.args({"fetch", "--no-recurse-submodules", "--upload-pack=git-upload-pack"});
  auto fetched = co_await process::command_output(std::move(fetch), fetch_limit);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!fetched->success()) co_return fail(transport_error(*fetched, folder, remote, address));
  // A fetch writes refs and objects alone, and runs nothing of the repository's: the pins hold.
  GitStatus status = co_await git_status_porcelain(folder, true, *leading);
  co_return json::write(git_status_json(status));
}

rt::Task<dispatch::CommandReply> worktree_create_command(dispatch::CommandContext ctx, WorktreeRequest r) {
  co_return chat::take_thread_reply(co_await prepare_thread_worktree(ctx.core, std::move(r)));
}

rt::Task<dispatch::CommandReply> worktree_remove_command(dispatch::CommandContext ctx, WorktreeRemoveRequest r) {
  co_return chat::take_thread_reply(co_await remove_thread_worktree(ctx.core, r.thread_id, r.force));
}

}  // namespace pellakin::coding_git
