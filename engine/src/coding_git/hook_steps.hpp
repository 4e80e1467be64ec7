#pragma once
// The hooks of the chat's own Commit and Push where a sandboxed run may write the folder. The
// user's own (in the git folder recorded when the folder was chosen, or wherever no run may
// write) run in the engine's git step, as the user's git runs them, from the folder found when
// the press began; those a run could have written (a hooks folder in the work tree such as
// `.husky`, the hooks of a repository the run made) run each as a step of their own inside the
// acting agent's walls, with no credential, no signing socket and nothing the walls hide, and
// their refusal refuses the press.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// Where the shell of the acting agent's own steps starts: its walls, none (the engine's own
// child, for an agent whose runs are not sandboxed), or why nothing may start.
using StepShell = std::function<Result<std::optional<process::Command>>()>;

struct HookPlan {
  // Options for the git that commits or pushes: its hooks folder pinned where it is the user's.
  std::vector<std::string> leading;
  // Whether that git runs hooks itself.
  bool git_runs_hooks = false;
  // The run's hooks folder, whose hooks run as steps of their own.
  std::optional<std::string> run_hooks;
};

// The plan for a press in `folder` (hooks wanted: `hooks`).
rt::Task<HookPlan> plan_hooks(std::string folder, std::vector<std::string> leading, bool hooks);

// Runs hook `name` of `plan.run_hooks` (when it is there and may be run) in `top` with `args` and
// `input` on its standard input, through `shell`. Its refusal: its own words, or that it refused.
rt::Task<Result<void>> run_hook_step(const HookPlan& plan, const StepShell& shell, std::string name, std::string top,
                                     std::vector<std::string> args, std::string input = {});

}  // namespace pellakin::coding_git
