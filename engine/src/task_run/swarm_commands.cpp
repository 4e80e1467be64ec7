#include "engine/src/task_run/swarm_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/src/chat/post_message.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/cloud/swarm_caller.hpp"
#include "engine/src/cloud/swarm_integrate.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/one_shot.hpp"
#include "engine/src/task_run/check_detect.hpp"
#include "engine/src/task_run/run_end_check.hpp"

namespace pellakin::task_run {
namespace {

// The agent's chosen run-end check on the merged branch; only a failure is told to the thread.
rt::Task<void> post_merge_check(core::CorePtr core, std::string agent_id, int64_t thread_id) {
  auto agent = core::get_agent(*core, agent_id);
  if (!agent) co_return;
  auto choice = resolve_check_script(agent->coding);
  if (!choice) co_return;
  auto thread = chat::load_thread_locked(*core, thread_id);
  if (!thread || !thread->worktree_path) co_return;
  const std::string command = choice->command;
  auto [keep_open, never] = core::one_shot<Json>();
  CheckRun run{*agent, thread_id, std::move(*choice), *thread->worktree_path};
  auto checking = run_end_checks(core, std::move(run), never);
  auto verdict = co_await std::move(checking);
  if (verdict.kind != CheckVerdict::Kind::failed) co_return;
  chat::post_agent_message(*core, agent_id, thread_id, "system",
                           fmt::format("The check `{}` failed after the merge. Output:\n{}", command, verdict.text));
}

}  // namespace

rt::Task<dispatch::CommandReply> swarm_status_command(dispatch::CommandContext ctx, SwarmThreadRequest r) {
  const std::string& agent_id = r.agent_id;
  const int64_t thread_id = r.thread_id;
  auto thread = cloud::load_agent_thread(*ctx.core, agent_id, thread_id);
  if (!thread) co_return std::unexpected(thread.error());
  auto listing_run = cloud::swarm_child_changes(ctx.core, agent_id, thread_id);
  auto listing = co_await std::move(listing_run);
  if (!listing) co_return std::unexpected(listing.error());
  co_return json::write(cloud::swarm_listing_json(*listing));
}

rt::Task<dispatch::CommandReply> swarm_integrate_command(dispatch::CommandContext ctx, SwarmThreadRequest r) {
  const std::string& agent_id = r.agent_id;
  const int64_t thread_id = r.thread_id;
  auto thread = cloud::load_agent_thread(*ctx.core, agent_id, thread_id);
  if (!thread) co_return std::unexpected(thread.error());
  auto running =
      ctx.core->with_db([&](sqlite::Database& db) { return chat::thread_has_running_task(db, thread_id); });
  if (!running) co_return std::unexpected(running.error().message);
  if (*running) co_return std::unexpected(std::string("Thread is running"));
  auto merging = cloud::integrate_swarm_children(ctx.core, agent_id, thread_id, std::nullopt);
  auto outcome = co_await std::move(merging);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (outcome->applied) rt::spawn(post_merge_check(ctx.core, agent_id, thread_id));
  co_return json::write(cloud::swarm_integration_json(*outcome));
}

}  // namespace pellakin::task_run
