#pragma once
// Kept-alive claude programs: a claude turn that ended normally leaves its program waiting on
// its standard input; the pool parks it for a while (the engine state's warm table), so the
// next turn of the same agent and chat hands its prompt to the running program instead of
// starting a new one, keeping the program's start-up, session and prompt cache. Each parked
// program is watched by a task of its own that ends it on any output, on its exit or after the
// idle limit; a take moves it from that task to the turn through one-shot channels, so the
// program has one owner at any time.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/process/process.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/turn/stream/line_reader.hpp"
#include "engine/src/turn/launch/provider_children.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"

namespace pellakin::turn {

// The bridge token a kept program's MCP bridge presents on ipc.sock (it was written into the
// program's configuration at its start): it stays valid while the program lives, and is
// forgotten when the hold goes.
class BridgeTokenHold {
 public:
  BridgeTokenHold(std::weak_ptr<core::Core> core, std::string token) : core_(std::move(core)), token_(std::move(token)) {}
  BridgeTokenHold(const BridgeTokenHold&) = delete;
  BridgeTokenHold& operator=(const BridgeTokenHold&) = delete;
  ~BridgeTokenHold();

 private:
  std::weak_ptr<core::Core> core_;
  std::string token_;
};

// Everything a turn needs to go on with a program. Dropping it while the child runs kills the
// child's group (process::Child).
struct WarmProcess {
  process::Child child;
  std::unique_ptr<LineReader> reader;  // on the child's standard output
  std::shared_ptr<StdinHandle> stdin;
  std::shared_ptr<SharedStderr> stderr_capture;
  pid_t process_group = 0;
  // Its MCP servers as it reported itself ready, found by the turn that started it: all that may
  // run under it when it is kept.
  std::optional<ReadyServers> ready;
  // The task id the program's MCP bridge was started with (it keeps tagging its requests with
  // it, however many turns reuse the program). Set when the program is first parked.
  std::optional<int64_t> launch_task;
  // The launch's bridge token, taken over from the turn that first parked the program.
  std::unique_ptr<BridgeTokenHold> bridge_token;
};

struct CommandFingerprint {
  uint64_t value = 0;
  // The task id of the engine's MCP bridge in the command's MCP configuration.
  std::optional<int64_t> task_alias;
  bool operator==(const CommandFingerprint&) const = default;
};

// Equal for two launches that differ only in the resumed session id and the bridge's task id
// and token; different whenever program, folder, arguments, environment or MCP servers differ.
// Compute it before adding per-turn variables that do not change the program (the git relay's).
// `mcp_file_text`: the content of the MCP configuration file the command names, when the engine
// wrote it for this launch (a fresh file per run): it is fingerprinted in place of the file's
// path, wherever an argument names it (a walled launch's parameter that lets the run read it,
// too). Without it a path counts as it stands. A walled launch's walls are all in its command
// (the profile's text and parameters, the folders it is given), so walls planned otherwise
// never match.
CommandFingerprint command_fingerprint(const process::Command& command,
                                       const std::optional<std::string>& mcp_file_text = std::nullopt);

// The agent side of the pool's conditions: the claude program, coding on with warmProcess set,
// and no computer use. The turn adds its own (not lean).
bool warm_pool_candidate(const agent::Agent& agent);

// Parks the program under the key (replacing the key's entry and evicting the entry parked first
// beyond the limit; those are stopped) and starts its watching task.
void park_warm_process(core::Core& core, const core::WarmProcessKey& key, const CommandFingerprint& fingerprint,
                       std::string session_id, std::unique_ptr<WarmProcess> process);

struct TakenWarm {
  std::unique_ptr<WarmProcess> process;
  // Set for the turn's length with set_task_alias(launch task, current task).
  std::optional<int64_t> launch_task;
};

// The parked program of the key when it was started exactly as this turn would start it and
// holds the session the turn resumes, and still running once handed over; otherwise the
// key's entry is stopped and nothing is given (the turn starts a fresh program). The capture of
// a taken program's standard error is cleared.
rt::Task<std::optional<TakenWarm>> take_warm_process(core::CorePtr core, core::WarmProcessKey key,
                                                     uint64_t fingerprint, std::string session_id);

// An entry already out of the table: its task alias dropped, its group killed, its task stopped.
void stop_warm_entry(core::Core& core, core::WarmProcess entry);
// SIGKILL to the group and the child, then at most 2 s for the child to be reaped.
rt::Task<void> stop_warm_process(WarmProcess& process);
// (The agent, chat and engine stops take entries out themselves and end them with
// core::kill_process_entry, which also stops the watching task.)

// Requests on ipc.sock tagged with the launch task are handled as the current task's.
void set_task_alias(core::Core& core, int64_t launch_task, int64_t current_task);
void remove_task_alias(core::Core& core, int64_t launch_task);

}  // namespace pellakin::turn
