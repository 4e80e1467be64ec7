#pragma once
// Prepares, without starting it, the child of one claude or codex turn: the appended system
// prompt, the coding wall's answer, the sandbox decision, the program, its arguments and its
// environment. Callers may add arguments and variables before they start it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/turn/launch/run_mcp_config.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::turn {

struct LaunchInput {
  bool is_codex = false;
  const agent::Agent* agent = nullptr;
  TurnInput input;
  bool telemetry_off = false;  // the setting telemetryOff
  const RunMcpConfig* mcp = nullptr;
  TurnRequest turn;
  bool voice = false;
  std::optional<std::string> cache_ttl;  // "5m" or "1h"
  bool repo_map = false;

  // Computed by the caller from their owners' records.
  std::optional<std::string> agent_system_prompt;
  std::optional<std::string> computer_prompt_piece;
  sandbox::WallVerdict verdict;
  bool runner = false;                    // the engine runs as the desktop app's runner
  std::optional<int64_t> compact_in_run;  // the context settings' in-run compaction threshold
  // The owner agreed that this local agent runs although its sandbox does not work.
  bool unsandboxed_ok = false;
  // Tests only: the sandbox program to check profiles with and start through.
  std::optional<std::string> sandbox_program;
};

struct PreparedLaunch {
  process::Command command;
  bool sandboxed = false;
  // The once-per-process notice that a local agent runs without its sandbox, to post.
  std::optional<std::string> sandbox_notice;
  // The line that the run's folder names another git folder than the one recorded for it.
  std::optional<std::string> git_notice;
};

// What the sandbox reads of the agent (with the git folders recorded for its folders; the line
// about a changed git folder into `git_notice` when given), and the coding wall's answer in the
// sandbox's terms.
sandbox::SandboxAgent sandbox_agent(core::Core& core, const agent::Agent& agent,
                                    std::optional<std::string>* git_notice = nullptr);
sandbox::WallVerdict sandbox_verdict(const approvals::WallVerdict& verdict);

// The environment the agent's steps are walled in, and what those walls read of the agent.
sandbox::SandboxEnv step_env(core::Core& core);
sandbox::StepWriter step_writer(core::Core& core, const agent::Agent& agent);

// Where a shell step of the agent in `folder` runs (its end checks, its worktree's setup): the
// sandbox of its checks.
sandbox::CheckSandbox script_sandbox(core::Core& core, const agent::Agent& agent, const std::string& folder);
// Whether script_sandbox would place a step of the agent anywhere but as the engine's own child
// (walled, or refused), read without building its walls.
bool script_walled(core::Core& core, const agent::Agent& agent);
// The same as the shell a step starts through: the sandboxed /bin/sh, none where the step runs as
// the engine's own child, or the reason nothing may start.
Result<std::optional<process::Command>> script_confinement(core::Core& core, const agent::Agent& agent,
                                                           const std::string& folder);

// The system prompt as the turn appends it (voice prompt, notes of the wall and the repository).
std::optional<std::string> compose_system_prompt(const LaunchInput& in);

Result<PreparedLaunch> launch_provider_cli(core::Core& core, const LaunchInput& in);

}  // namespace pellakin::turn
