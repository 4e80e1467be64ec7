#pragma once
// Starting the owner's shell scripts as script runs, and the setup step of a new worktree.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/coding_git/script_runs.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// An agent has at most this many unfinished script runs.
inline constexpr std::size_t max_running_scripts = 8;

struct ShellScript {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::optional<std::string> script_id;
  std::string command;
  std::string folder;
  // A prepared sandboxed "/bin/sh" (sandbox::sandbox_command); none runs /bin/sh itself.
  std::optional<process::Command> wrapper;
  bool merge_output = false;  // standard error into standard output
};

struct StartedScript {
  ScriptRun run;
  core::OneShotReceiver<ScriptRun> done;  // the final record when the run ends
};

// Starts the script through /bin/sh -c in its folder, in a process group of its own, and
// registers it; "Too many scripts are running", "Workspace not found" or the start error.
Result<StartedScript> run_shell_script(const core::CorePtr& core, ShellScript script);

// Whether the agent's setup steps are walled (their walls' check makes settings stand-ins at the
// worktree's top, also where it then fails or falls back to no walls).
bool setup_walled(core::Core& core, const agent::Agent& agent);

// A setup step's hold on the stand-ins at the worktree's top, taken before its walls are made:
// they go with its end, as a turn's do, so a settings file the user makes there afterwards is
// git's to see. A hold dropped without `end` leaves them.
class StepStandIns {
 public:
  explicit StepStandIns(const std::string& worktree) : hold_(std::make_shared<sandbox::StandInsHold>(worktree)) {}
  // Clears them where the step was walled (`walled`: known so) and this hold was the last.
  rt::Task<void> end(core::Core& core, const agent::Agent& agent, bool walled = false);

 private:
  std::shared_ptr<sandbox::StandInsHold> hold_;
};

// The setup step of a new worktree: the setup script (a failure is posted into the thread and
// returned as "Setup script failed (...)"), then the project scripts marked to run on worktree
// creation, one after another, their outcomes ignored.
rt::Task<Result<void>> setup_script(agent::Agent agent, std::string worktree, core::CorePtr core, int64_t thread_id);

// The setup step is needed: a setup script, or a project script marked for worktree creation.
bool needs_setup_step(const agent::AgentCoding& coding);

}  // namespace pellakin::coding_git
