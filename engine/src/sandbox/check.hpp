#pragma once
// Whether a program runs inside the sandbox, and with which profile. The sandbox program and
// each new profile are tried once per engine process by running the probe program under them;
// the verdicts stay for the life of the process.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/request.hpp"
#include "engine/src/sandbox/wall_mode.hpp"

namespace pellakin::sandbox {

// The coding wall's answer for an agent, as far as the sandbox needs it.
struct WallVerdict {
  WallOutcome outcome = WallOutcome::free;
  WallMode mode = WallMode::base_wall;  // when walled
  std::string message;                  // the refusal text
};

// Which of an agent's programs is placed: its program's turn, or a step run in its walls (a
// run-end check, a set-up script, a git step).
enum class SandboxFor { turn, step };

// What the coding wall's verdict makes of a program of the agent's: the one answer the launch,
// the steps and the engine's own step read.
struct SandboxDecision {
  bool refused = false;         // the wall refused the agent: nothing of it runs
  bool connector = false;       // a connector agent: where its sandbox fails, nothing runs
  bool sandboxed = false;       // runs inside the sandbox
  bool broad = false;           // the broad profile is wished (the home folder or more)
  bool whole_computer = false;  // a broad request gets full access
  bool ssh_agent = true;        // the user's ssh agent reaches it (gets_ssh_agent)
  bool operator==(const SandboxDecision&) const = default;
};

// Reads only the agent's own fields, never its walls, so a launch can ask before building them.
SandboxDecision sandbox_decision(const SandboxAgent& agent, AgentClass agent_class, const WallVerdict& verdict,
                                 SandboxFor program);

// The sandbox program's arguments for a profile: "-D" "Pn=value" per parameter, "-C" and the
// path per own copy, "-T" and the folder per own temporary folder, "-L", the folder and its layer
// per cache layer, then "-p" and the whole text
// (never a file).
std::vector<std::string> sandbox_exec_args(const SandboxProfile& profile);
// Whether a variable of the engine's environment goes inside: every one but what children never
// get (rt::scrubbed_from_children), the desktop session's bus, keyring and display addresses, and
// the engine's own PELLAKIN_ variables other than those a run needs. The run adds its own
// entries after (and takes the ssh agent's address out where gets_ssh_agent says so).
bool inherited_inside(std::string_view name);
// A prepared command for `program` under the profile, with the part of the engine's environment
// that may go inside; the caller appends the program's own arguments and entries and starts it.
// The sandbox program shows the run, read-only wherever they lie, the program's folder, the
// engine's and those of `programs` (what the run starts besides: its MCP servers). With
// `journal`, what the walls refuse the run is recorded there (sandbox/refused_writes.hpp).
process::Command sandbox_command(const std::string& sandbox_program, const std::string& program,
                                 const SandboxProfile& profile, const std::vector<std::string>& programs = {},
                                 const std::optional<std::string>& journal = std::nullopt);
// The programs an MCP configuration document starts: each server's command (found along
// `search_path` when bare) and the absolute paths among its arguments.
std::vector<std::string> mcp_document_programs(std::string_view document, const std::string& search_path);

// Runs the probe program under the profile: nothing when it ends with status 0, else the text.
// `gaps`, when given, gets what the sandbox program said it could not hold on this machine (its
// "pk-sandbox-exec: " lines), joined by "; ".
std::optional<std::string> probe_sandbox_profile(const std::string& sandbox_program, const SandboxProfile& profile,
                                                 std::string* gaps = nullptr);
// The cached form: the sandbox program is probed once with a trivial profile, each distinct
// profile once; one rejected profile fails every later check of the process.
std::optional<std::string> check_sandbox_profile(const std::string& sandbox_program, const SandboxProfile& profile);

// What the sandbox program said at its first probe that it cannot hold on this machine (no
// abstract-socket scope, no process cap): empty when it holds everything or was not probed.
std::string sandbox_gaps(const std::string& sandbox_program);

// Whether the pair was posted before; records it when not.
bool note_notice_once(const std::string& first, const std::string& second);

// A local claude or codex agent with coding and its sandbox option on and access "edit".
bool local_sandbox_opt_in(const SandboxAgent& agent);

// How a run-end check command runs.
struct NoSandbox {};
struct Sandboxed {
  std::string program;
  SandboxProfile profile;
  SandboxRequest request;  // what the profile was written from
  bool ssh_agent = true;   // the decision's
};
// sandbox_command for the step, without the ssh agent's address where the decision keeps it out.
process::Command sandbox_command(const Sandboxed& placement, const std::string& program,
                                 const std::optional<std::string>& journal = std::nullopt);
struct LocalFallback {
  std::string failure;
};
struct Blocked {
  std::string text;
  bool at_bound = false;  // refused beside the agent's run that is going: `text` is the whole account
};
using CheckSandbox = std::variant<NoSandbox, Sandboxed, LocalFallback, Blocked>;
// What a step the walls block says of it: that nothing was started (`not_done`), and why.
std::string blocked_step_text(const Blocked& blocked, std::string_view not_done = "nothing was started");

CheckSandbox prepare_check_sandbox(const SandboxEnv& env, const SandboxAgent& agent, AgentClass agent_class,
                                   const WallVerdict& verdict, const std::string& check_folder);

// An agent whose runs may write a folder, as a step there reads it.
struct StepWriter {
  SandboxAgent agent;
  AgentClass agent_class = AgentClass::Local;
  WallVerdict verdict;
};
// The same for a step in a folder several agents' runs may write: the narrowest walls of the
// walled ones among `writers` (narrowest_request), Blocked where any of them is refused.
CheckSandbox prepare_shared_check_sandbox(const SandboxEnv& env, const std::vector<StepWriter>& writers,
                                          const std::string& check_folder);
// Whether prepare_check_sandbox would answer anything but NoSandbox, without building a profile:
// the step is sandboxed (or refused).
bool check_walled(const SandboxAgent& agent, AgentClass agent_class, const WallVerdict& verdict);
// The request a step in `folder` that several agents' runs may write would be walled by, as
// prepare_shared_check_sandbox reads it, for the engine's own step there: nothing is made before
// it and no profile is tried (the engine's step runs nothing of the run's). Nothing where none of
// them is walled; the refusal where any of them is refused.
Result<std::optional<SandboxRequest>> engine_step_request(const SandboxEnv& env, const std::vector<StepWriter>& writers,
                                                          const std::string& folder);
// The same two from one reading of the writers' walls (StepWalls), for a folder where both the
// engine's steps and a run's (a press's hooks) start: the walls are found once.
struct SharedWalls {
  SandboxRequest request;
  // Nothing runs where the walls fail: a connector agent's, or a protocol agent's whose runs
  // need them (its access), is among the writers.
  bool no_fallback = false;
  bool ssh_agent = true;
};
using StepWalls = std::variant<NoSandbox, SharedWalls, Blocked>;
StepWalls step_walls(const SandboxEnv& env, const std::vector<StepWriter>& writers, const std::string& folder);
CheckSandbox prepare_shared_check_sandbox(const SandboxEnv& env, const StepWalls& walls);
Result<std::optional<SandboxRequest>> engine_step_request(const StepWalls& walls);

// A local agent's run that is always sandboxed (an ACP agent with access "readonly" or "ask"),
// built and checked as every launch's: Sandboxed, or Blocked with why the sandbox cannot run.
CheckSandbox prepare_local_sandbox(const SandboxEnv& env, const SandboxAgent& agent);

// How an agent program's turn starts.
struct LaunchPlain {};
struct LaunchSandboxed {
  std::string program;
  SandboxProfile profile;
};
// Nothing may start: the coding wall refused the agent ("{} Nothing was started."), or the
// sandbox of a connector agent does not work ("sandbox unavailable ({}): nothing was started").
struct LaunchRefused {
  std::string message;
};
// A local agent that asked for the sandbox, which does not work: the turn must not run
// unsandboxed on its own accord; the caller asks the owner or refuses the turn.
struct LaunchSandboxUnavailable {
  std::string failure;
  std::string refusal;  // the refusal text, for a caller that does not ask
};
using LaunchSandbox = std::variant<LaunchPlain, LaunchSandboxed, LaunchRefused, LaunchSandboxUnavailable>;

struct LaunchSandboxInput {
  std::optional<std::string> codex_home;     // a codex launch: the program's own folder (its sign-in)
  std::optional<std::string> extra_folder;   // the turn input's folder
  std::optional<std::string> mcp_temp_file;  // the run's MCP configuration file
};

LaunchSandbox prepare_launch_sandbox(const SandboxEnv& env, const SandboxAgent& agent, AgentClass agent_class,
                                     const WallVerdict& verdict, const LaunchSandboxInput& input);

// The notices that the sandbox is off, each once per engine process: nothing when it was posted
// before. `data_dir` is the engine's data folder.
std::optional<std::string> sandbox_off_notice(const std::string& data_dir, const std::string& agent_id,
                                              const std::string& failure);
// The notice that a sandboxed run lacks `gaps` (sandbox_gaps), once per agent and engine
// process; nothing without gaps.
std::optional<std::string> sandbox_gaps_notice(const std::string& data_dir, const std::string& agent_id,
                                               const std::string& gaps);
std::optional<std::string> check_sandbox_off_notice(const std::string& data_dir, const std::string& agent_id,
                                                    const std::string& failure);

}  // namespace pellakin::sandbox
