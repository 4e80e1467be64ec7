#include "engine/src/coding_git/shell_script.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>

#include "base/core/clock.hpp"
#include "base/core/random.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/coding_git/process_tree.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/sandbox/start_refusal.hpp"
#include "engine/src/rt/child_env.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::coding_git {

namespace {

// Starts counted under the list's lock but not yet in the list, per agent: two starts of one
// agent cannot both pass the limit while neither has registered its run.
std::map<std::string, std::size_t>& reserved_starts(const std::unique_lock<std::mutex>&) {
  static auto* reserved = new std::map<std::string, std::size_t>();
  return *reserved;
}

void release_reservation(const std::unique_lock<std::mutex>& held, const std::string& agent_id) {
  auto& reserved = reserved_starts(held);
  if (auto it = reserved.find(agent_id); it != reserved.end() && --it->second == 0) reserved.erase(it);
}

}  // namespace

Result<StartedScript> run_shell_script(const core::CorePtr& core, ShellScript script) {
  {
    auto held = lock_global_process_list();
    auto& reserved = reserved_starts(held);
    auto it = reserved.find(script.agent_id);
    std::size_t busy = unfinished_runs_of(script_runs(held), script.agent_id) + (it == reserved.end() ? 0 : it->second);
    if (busy >= max_running_scripts) return fail("Too many scripts are running");
    ++reserved[script.agent_id];
  }
  auto release = [&] {
    auto held = lock_global_process_list();
    release_reservation(held, script.agent_id);
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(script.folder, ec)) {
    release();
    return fail("Workspace not found");
  }
  process::Command command = script.wrapper ? std::move(*script.wrapper) : process::Command("/bin/sh");
  rt::scrub_child_env(command);
  command.env("PATH", rt::discover_login_path());
  command.arg("-c").arg(script.merge_output ? "exec 2>&1\n" + script.command : script.command);
  command.cwd(script.folder)
      .std_in(process::Stdio::null)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true)
      .die_with_parent();
  auto child = command.spawn();
  if (!child) {
    release();
    return std::unexpected(child.error());
  }

  auto state = std::make_shared<ScriptRunState>();
  state->cwd = script.folder;
  state->pid = child->pid();
  ScriptRun run;
  run.run_id = uuid_v4();
  run.agent_id = script.agent_id;
  run.thread_id = script.thread_id;
  run.script_id = script.script_id;
  run.command = script.command;
  run.started_at = now_unix_ms();
  state->info.with([&](ScriptRun& r) { r = run; });
  auto [sender, receiver] = core::one_shot<ScriptRun>();
  {
    auto held = lock_global_process_list();
    release_reservation(held, script.agent_id);
    auto& runs = script_runs(held);
    trim_finished_runs(runs);
    runs.push_back(state);
  }
  start_script_runner(core, std::move(*child), std::move(state), std::move(sender));
  return StartedScript{std::move(run), std::move(receiver)};
}

bool needs_setup_step(const agent::AgentCoding& coding) {
  if (coding.setup_script) return true;
  for (const auto& s : coding.scripts) {
    if (s.run_on_worktree_create) return true;
  }
  return false;
}

namespace {

// The engine's sentence for a run the sandbox program refused to start: nothing of it ran.
std::optional<std::string> refused_start(const ScriptRun& ended, std::string_view step) {
  auto kept = script_run_output(ended.run_id);
  return sandbox::sandbox_start_refusal(ended.code, kept ? std::string_view(kept->text) : std::string_view(), step);
}

// A worktree's setup step runs where the agent's own shell steps run: what a run left in the
// worktree (a package's install script, a Makefile) never runs outside its confinement.
Result<std::optional<process::Command>> setup_shell(core::Core& core, const agent::Agent& agent,
                                                    const std::string& worktree) {
  if (!core.setup_confinement) return std::optional<process::Command>{};
  return core.setup_confinement(core, agent, worktree);
}

}  // namespace

bool setup_walled(core::Core& core, const agent::Agent& agent) {
  return core.setup_confinement && approvals::steps_walled(core, agent);
}

rt::Task<void> StepStandIns::end(core::Core& core, const agent::Agent& agent, bool walled) {
  auto hold = std::move(hold_);
  if (!hold) co_return;
  auto clearing = rt::run_blocking([&core, &agent, walled, hold] {
    // Without walls the check made none: what the script itself made there stays.
    if (walled || setup_walled(core, agent)) hold->end_and_clear();
  });
  co_await std::move(clearing);
}

namespace {

// One setup step where the agent's shell steps run, its stand-ins held from before its walls are
// made until it ends, and cleared on every way out. Nothing where its end was never reported.
rt::Task<Result<std::optional<ScriptRun>>> setup_step(const core::CorePtr& core, const agent::Agent& agent,
                                                     const std::string& worktree, int64_t thread_id,
                                                     std::string script_id, std::string command) {
  StepStandIns stand_ins(worktree);
  auto shell = setup_shell(*core, agent, worktree);
  const bool walled = shell && shell->has_value();
  Result<std::optional<ScriptRun>> out = std::optional<ScriptRun>{};
  if (!shell) {
    out = std::unexpected(shell.error());
  } else if (auto started = run_shell_script(core, ShellScript{agent.id, thread_id, std::move(script_id),
                                                               std::move(command), worktree, std::move(*shell), false});
             !started) {
    out = std::unexpected(started.error());
  } else {
    out = co_await started->done.recv();
  }
  auto released = stand_ins.end(*core, agent, walled);
  co_await std::move(released);
  co_return out;
}

}  // namespace

rt::Task<Result<void>> setup_script(agent::Agent agent, std::string worktree, core::CorePtr core, int64_t thread_id) {
  if (agent.coding.setup_script) {
    auto ended = co_await setup_step(core, agent, worktree, thread_id, "setup", *agent.coding.setup_script);
    if (!ended) co_return std::unexpected(ended.error());
    if (!*ended) co_return fail("Setup script ended");
    if (auto refused = refused_start(**ended, "the setup script")) {
      std::string message = "Setup script could not start: " + *refused;
      chat::post_agent_message(*core, agent.id, thread_id, "system", message);
      co_return fail(message);
    }
    const ScriptRun& run = **ended;
    if (!(run.code && *run.code == 0)) {
      std::string reason = run.signal ? *run.signal : fmt::format("exit {}", run.code.value_or(-1));
      std::string message = fmt::format("Setup script failed ({})", reason);
      chat::post_agent_message(*core, agent.id, thread_id, "system", message);
      co_return fail(message);
    }
  }
  for (const auto& s : agent.coding.scripts) {
    if (!s.run_on_worktree_create) continue;
    auto ended = co_await setup_step(core, agent, worktree, thread_id, s.id, s.command);
    if (!ended) co_return std::unexpected(ended.error());
    // Its outcome is the script's own affair, but a script the sandbox never started is told.
    if (auto refused = *ended ? refused_start(**ended, "the script") : std::nullopt)
      chat::post_agent_message(*core, agent.id, thread_id, "system",
                                fmt::format("The script `{}` could not start: {}", s.name, *refused));
  }
  co_return Result<void>{};
}

}  // namespace pellakin::coding_git
