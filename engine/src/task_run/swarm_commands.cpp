#include "engine/src/dispatch/swarm_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/src/chat/post_message.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/cloud/swarm_caller.hpp"
#include "engine/src/cloud/swarm_integrate.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/one_shot.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/task_run/check_detect.hpp"
#include "engine/src/task_run/run_end_check.hpp"

namespace pellakin::dispatch {
namespace {

struct SwarmThreadArgs {
  std::string agent_id;
  int64_t thread_id = 0;
};

Result<SwarmThreadArgs> read_swarm_thread_args(const Json& args, std::string_view cmd) {
  auto agent_id = command_arg_string(args, cmd, "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  auto thread_id = command_arg_i64(args, cmd, "thread_id");
  if (!thread_id) return std::unexpected(thread_id.error());
  return SwarmThreadArgs{std::move(*agent_id), *thread_id};
}

// The agent's chosen run-end check on the merged branch; only a failure is told to the thread.
rt::Task<void> post_merge_check(core::CorePtr core, std::string agent_id, int64_t thread_id) {
  auto agent = core::get_agent(*core, agent_id);
  if (!agent) co_return;
  auto choice = task_run::resolve_check_script(agent->coding);
  if (!choice) co_return;
  auto thread = chat::load_thread_locked(*core, thread_id);
  if (!thread || !thread->worktree_path) co_return;
  const std::string command = choice->command;
  auto [keep_open, never] = core::one_shot<Json>();
  task_run::CheckRun run{*agent, thread_id, std::move(*choice), *thread->worktree_path};
  auto checking = task_run::run_end_checks(core, std::move(run), never);
  auto verdict = co_await std::move(checking);
  if (verdict.kind != task_run::CheckVerdict::Kind::failed) co_return;
  chat::post_agent_message(*core, agent_id, thread_id, "system",
                           fmt::format("The check `{}` failed after the merge. Output:\n{}", command, verdict.text));
}

}  // namespace

rt::Task<CommandReply> swarm_status_command(CommandContext ctx, Json args) {
  auto read = read_swarm_thread_args(args, "swarm_status");
  if (!read) co_return std::unexpected(read.error());
  auto thread = cloud::load_agent_thread(*ctx.core, read->agent_id, read->thread_id);
  if (!thread) co_return std::unexpected(thread.error());
  auto listing_run = cloud::swarm_child_changes(ctx.core, read->agent_id, read->thread_id);
  auto listing = co_await std::move(listing_run);
  if (!listing) co_return std::unexpected(listing.error());
  co_return json::write(cloud::swarm_listing_json(*listing));
}

rt::Task<CommandReply> swarm_integrate_command(CommandContext ctx, Json args) {
  auto read = read_swarm_thread_args(args, "swarm_integrate");
  if (!read) co_return std::unexpected(read.error());
  auto thread = cloud::load_agent_thread(*ctx.core, read->agent_id, read->thread_id);
  if (!thread) co_return std::unexpected(thread.error());
  auto running =
      ctx.core->with_db([&](sqlite::Database& db) { return chat::thread_has_running_task(db, read->thread_id); });
  if (!running) co_return std::unexpected(running.error().message);
  if (*running) co_return std::unexpected(std::string("Thread is running"));
  auto merging = cloud::integrate_swarm_children(ctx.core, read->agent_id, read->thread_id, std::nullopt);
  auto outcome = co_await std::move(merging);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (outcome->applied) rt::spawn(post_merge_check(ctx.core, read->agent_id, read->thread_id));
  co_return json::write(cloud::swarm_integration_json(*outcome));
}

}  // namespace pellakin::dispatch
