#pragma once
// The hooks of the chat's own Commit and Push: every hook of the hooks folder found when the
// press began runs as a step of its own, git itself runs none, and a hook's refusal refuses the
// press. Where a sandboxed run may write the folder, the step runs inside the narrowest walls of
// the runs that may write the tree (a hook may run whatever the work tree says, `exec make -s
// lint`), with no credential, no signing socket and nothing the walls hide, through one runner
// in those walls for all the hooks of the press, each hook in a Landlock domain of its own below
// the runner's (or, where the kernel has no Landlock, a runner in walls of that hook's own:
// hook_runner.hpp); elsewhere it is the engine's
// own child with the user's environment. Either way none of the engine's own git
// settings (its `-c` pins, the transport it refuses its reads) reaches a hook. git-lfs's upload
// at Push is the engine's own step's (`pushes_lfs`), the hook's then skipped.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/hook_runner.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/sandbox/profile_names.hpp"

namespace pellakin::coding_git {

// Where the shell of a hook's step starts: the walls of the runs that may write the tree (with
// their layer of the home), none (the engine's own child, where no sandboxed run may), or why
// nothing may start.
using StepShell = std::function<Result<std::optional<core::GitWalls>>()>;

// How long a hook's step may run before it is stopped, as the user's press waits for it.
inline constexpr std::chrono::milliseconds hook_limit = std::chrono::seconds(120);

// What a hook's step leaves the press to say: the walls' refusal of a write or a socket the hook
// met (`walls_refusal`), in one sentence.
using HookNotice = std::optional<std::string>;

struct HookPlan {
  // Options for the git that commits or pushes.
  std::vector<std::string> leading;
  // The hooks folder whose hooks run as steps of their own.
  std::optional<std::string> run_hooks;
  // Whether those steps run inside a run's walls (a sandboxed run may write the folder).
  bool walled = false;
  // How long each of them may run.
  std::chrono::milliseconds limit = hook_limit;
  // The program each walled hook enters a domain of its own through (hook_domain_step); none:
  // each walled hook gets a runner in walls of its own.
  std::optional<std::string> domain_step;
  // The walled hooks' runner: shared by the press's hooks given a domain step (the press ends it:
  // end_hooks), else started for each hook and ended with it.
  std::shared_ptr<HookRunner> runner = std::make_shared<HookRunner>();
  // A walled press's hold on the settings stand-ins its steps' walls make at the folder's top:
  // a turn ending meanwhile leaves them, and the press's end takes them away (end_hooks).
  std::shared_ptr<sandbox::StandInsHold> stand_ins;
  // What the press's walled hooks left running, which their walls ended: a sentence for each
  // hook that left any, for the press's answer (hooks_left_running). Shared by the plan's copies,
  // never null.
  std::shared_ptr<std::vector<std::string>> left_running = std::make_shared<std::vector<std::string>>();
};

// The sentences of what the press's walled hooks left running, as one notice; none where they
// left nothing.
HookNotice hooks_left_running(const HookPlan& plan);

// `why` a press failed for once its hooks ran (a hook's refusal, git's after them), with what
// the hooks left running, which ended with their walls.
std::string after_hooks(const HookPlan& plan, std::string why);

// The sandbox program, where the kernel has a Landlock that can nest a hook's domain below its
// runner's without refusing its moves between folders (asked once: the engine and the walls
// share a kernel) and the program is there; else none.
std::optional<std::string> hook_domain_step();
// Names the sandbox program for that, where it is not the engine's own (a test's build).
void use_hook_domain_program(std::string program);

// Starts the runner the press's hooks share (where they share one) ahead of the first of them,
// when `names` holds a hook the press runs: its walls come up while the engine's own steps
// before that hook run. A start that fails is the first hook's to try again and tell.
rt::Task<void> start_hooks(const HookPlan& plan, const StepShell& shell, std::string top,
                           std::vector<std::string> names);

// Ends the press's hooks: the runner and everything a hook left running in it; then the press's
// hold on the settings stand-ins.
rt::Task<void> end_hooks(const HookPlan& plan);

// The plan for a press in `folder` (hooks wanted: `hooks`).
rt::Task<HookPlan> plan_hooks(std::string folder, std::vector<std::string> leading, bool hooks);

using HookEnv = std::vector<std::pair<std::string, std::string>>;


// Whether a hook's refusal refuses the press (`refuses`), or changes nothing of it (a
// `post-commit` hook's, as git has it).
enum class HookVerdict { refuses, says_only };

// Runs hook `name` of `plan.run_hooks` (when it is there and may be run) in `top` with `args`,
// `input` on its standard input and `env` besides, through `shell`. Its refusal: the walls'
// sentence when they refused it something, then its own words, or that it refused.
rt::Task<Result<HookNotice>> run_hook_step(const HookPlan& plan, const StepShell& shell, std::string name,
                                           std::string top, std::vector<std::string> args, std::string input = {},
                                           HookEnv env = {}, HookVerdict verdict = HookVerdict::refuses);

// Whether `plan` runs a hook `name` (there, and one git would run).
bool has_hook(const HookPlan& plan, std::string_view name);

// Whether the Push's `pre-push` hook is git-lfs's upload (its text runs `git lfs pre-push`, or the
// work tree at `top` marks files `filter=lfs`), with git-lfs installed, in a checkout whose
// configuration is the user's own (or where no walls hold the hooks): the upload needs the
// credential, so the engine's own step makes it, to the addresses the user's configuration names.
bool pushes_lfs(const HookPlan& plan, const std::string& top);

// The sentence for a hook that could not run to its end: one that outran its `limit` is named
// with the limit, not with the runner's bare "The command timed out", walls or none.
std::string hook_start_failure(std::string_view name, std::string_view why,
                               std::chrono::milliseconds limit = hook_limit);

}  // namespace pellakin::coding_git
