#include "engine/src/workspace/script_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/stable_sort.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/coding_git/process_tree.hpp"
#include "engine/src/coding_git/script_runs.hpp"
#include "engine/src/coding_git/shell_script.hpp"
#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/workspace/coding_ports.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::workspace {

namespace {

using coding_git::ScriptRun;
using dispatch::CommandReply;

constexpr std::size_t listed_finished_runs = 20;

CommandReply script_run_reply(const Result<ScriptRun>& run) {
  if (!run) return std::unexpected(run.error());
  return json::write(coding_git::script_run_json(*run));
}

Result<ScriptRun> start_project_script(const core::CorePtr& core, const std::string& agent_id,
                                       std::optional<int64_t> thread_id, const std::string& script_id) {
  auto context = coding_git::agent_thread_context(*core, agent_id, thread_id);
  if (!context) return std::unexpected(context.error());
  const auto& coding = context->agent.coding;
  if (!coding.enabled) return fail("Coding is off for this bot");
  auto script = std::find_if(coding.scripts.begin(), coding.scripts.end(),
                             [&](const agent::CodingScript& s) { return s.id == script_id; });
  if (script == coding.scripts.end()) return fail("Unknown script");
  if (thread_id) {
    auto thread = chat::load_thread_locked(*core, *thread_id);
    if (thread && thread->workspace_state == "creating") return fail("The worktree is being created");
  }
  auto started = coding_git::run_shell_script(
      core, {agent_id, thread_id, script->id, script->command, context->folder, std::nullopt, false});
  if (!started) return std::unexpected(started.error());
  notify_ports_changed(*core, agent_id, thread_id);
  // Nobody waits for the end: dropping the receiver lets the run go on by itself.
  return std::move(started->run);
}

std::vector<ScriptRun> chat_runs(const std::string& agent_id, std::optional<int64_t> thread_id) {
  std::vector<ScriptRun> runs;
  {
    auto held = coding_git::lock_global_process_list();
    for (const auto& state : coding_git::script_runs(held)) {
      ScriptRun r = state->info.snapshot();
      if (r.agent_id == agent_id && (!thread_id || r.thread_id == thread_id)) runs.push_back(std::move(r));
    }
  }
  stable_sort_by(runs, [](const ScriptRun& a, const ScriptRun& b) { return a.started_at > b.started_at; });
  std::vector<ScriptRun> kept;
  std::size_t finished = 0;
  for (auto& r : runs) {
    if (r.ended_at && ++finished > listed_finished_runs) continue;
    kept.push_back(std::move(r));
  }
  return kept;
}

}  // namespace

rt::Task<CommandReply> script_run_command(dispatch::CommandContext ctx, ScriptRunRequest r) {
  // Named first: inside a co_await, g++ 12 destroys a closure twice, and each start then took
  // one reference of the engine state too many.
  auto starting = rt::run_blocking(
      [core = ctx.core, &r] { return start_project_script(core, r.agent_id, r.thread_id, r.script_id); });
  auto started = co_await std::move(starting);
  co_return script_run_reply(started);
}

Result<dispatch::BlockingJob> list_script_runs_command(const dispatch::CommandContext& ctx,
                                                       dispatch::AgentThreadRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, agent_id = std::move(r.agent_id), thread_id = r.thread_id]() -> CommandReply {
        auto context = coding_git::agent_thread_context(*core, agent_id, thread_id);
        if (!context) return std::unexpected(context.error());
        Json list = Json::array();
        for (const auto& r : chat_runs(agent_id, thread_id)) list.push_back(coding_git::script_run_json(r));
        return json::write(list);
      });
}

Result<dispatch::BlockingJob> script_output_command(const dispatch::CommandContext&, ScriptRunRef r) {
  return dispatch::BlockingJob([run_id = std::move(r.run_id)]() -> CommandReply {
    auto output = coding_git::script_run_output(run_id);
    if (!output) return fail("Unknown script run");
    Json o = Json::object();
    o["text"] = output->text;
    o["truncated"] = output->truncated;
    return json::write(o);
  });
}

Result<dispatch::BlockingJob> script_stop_command(const dispatch::CommandContext& ctx, ScriptRunRef r) {
  return dispatch::BlockingJob([core = ctx.core, run_id = std::move(r.run_id)]() -> CommandReply {
    auto run = coding_git::find_script_run(run_id);
    if (!run || !core::get_agent(*core, run->agent_id)) return fail("Unknown script run");
    return script_run_reply(coding_git::stop_script_run(run_id));
  });
}

}  // namespace pellakin::workspace
