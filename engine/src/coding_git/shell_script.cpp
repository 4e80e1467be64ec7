#include "engine/src/coding_git/shell_script.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>

#include "base/core/clock.hpp"
#include "base/core/random.hpp"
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

// A walled step's settings stand-ins at the worktree's top go with its end, as a turn's do: a
// settings file the user makes there afterwards is git's to see. Held before its walls are made.
class StepStandIns {
 public:
  explicit StepStandIns(const std::string& worktree) : hold_(std::make_shared<sandbox::StandInsHold>(worktree)) {}
  rt::Task<void> end(bool walled) {
    auto hold = std::move(hold_);
    if (!walled) co_return;  // no walls, no stand-ins of its own
    auto clearing = rt::run_blocking([hold] { hold->end_and_clear(); });
    co_await std::move(clearing);
  }

 private:
  std::shared_ptr<sandbox::StandInsHold> hold_;
};

}  // namespace

rt::Task<Result<void>> setup_script(agent::Agent agent, std::string worktree, core::CorePtr core, int64_t thread_id) {
  if (agent.coding.setup_script) {
    StepStandIns stand_ins(worktree);
    auto shell = setup_shell(*core, agent, worktree);
    if (!shell) co_return std::unexpected(shell.error());
    const bool walled = shell->has_value();
    auto started = run_shell_script(core, ShellScript{agent.id, thread_id, "setup", *agent.coding.setup_script,
                                                      worktree, std::move(*shell), false});
    if (!started) co_return std::unexpected(started.error());
    auto ended = co_await started->done.recv();
    auto released = stand_ins.end(walled);
    co_await std::move(released);
    if (!ended) co_return fail("Setup script ended");
    if (auto refused = refused_start(*ended, "the setup script")) {
      std::string message = "Setup script could not start: " + *refused;
      chat::post_agent_message(*core, agent.id, thread_id, "system", message);
      co_return fail(message);
    }
    if (!(ended->code && *ended->code == 0)) {
      std::string reason = ended->signal ? *ended->signal : fmt::format("exit {}", ended->code.value_or(-1));
      std::string message = fmt::format("Setup script failed ({})", reason);
      chat::post_agent_message(*core, agent.id, thread_id, "system", message);
      co_return fail(message);
    }
  }
  for (const auto& s : agent.coding.scripts) {
    if (!s.run_on_worktree_create) continue;
    StepStandIns stand_ins(worktree);
    auto shell = setup_shell(*core, agent, worktree);
    if (!shell) co_return std::unexpected(shell.error());
    const bool walled = shell->has_value();
    auto started =
        run_shell_script(core, ShellScript{agent.id, thread_id, s.id, s.command, worktree, std::move(*shell), false});
    if (!started) co_return std::unexpected(started.error());
    auto ended = co_await started->done.recv();
    auto released = stand_ins.end(walled);
    co_await std::move(released);
    // Its outcome is the script's own affair, but a script the sandbox never started is told.
    if (auto refused = ended ? refused_start(*ended, "the script") : std::nullopt)
      chat::post_agent_message(*core, agent.id, thread_id, "system",
                                fmt::format("The script `{}` could not start: {}", s.name, *refused));
  }
  co_return Result<void>{};
}

}  // namespace pellakin::coding_git
