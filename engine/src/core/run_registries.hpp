#pragma once
// Registries of the run engine and the provider turn that the engine state holds. They start
// empty at opening; their owners fill them (the run queue, the turn, the run pipeline).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "engine/src/core/locked.hpp"
#include "engine/src/core/one_shot.hpp"

namespace pellakin::core {

// The entry of a task's running turn. The end-of-task clean-up takes `signal` out (the entry
// stays), so whoever waits on it sees it closed.
struct LiveTurn {
  std::optional<OneShotSender<Json>> signal;
  // The task's agent, once the run has read outside content (a web page, mail or a message).
  std::optional<std::string> outside_content_agent;
  // The task's agent and what its run reached as it started: what the run leaves keeps no more,
  // though the user widens the agent while it runs (approvals::own_run_reach).
  std::string agent_id;
  std::optional<int64_t> start_reach;
};

// A tool call of an agent's run, from its admission until its answer: what the agent's running
// turns reached as they started when it was admitted, which it keeps though its run ends first
// (approvals::own_run_reach).
struct AdmittedCall {
  std::string agent_id;
  int64_t reach = 0;
};

// The line to the task that watches a parked process (the warm pool's, turn/warm_pool.hpp):
// dropping it tells the task to stop its process.
struct WarmControl {
  virtual ~WarmControl() = default;
};

// An agent program kept alive between turns of one agent (and chat). A process parked by the
// warm pool lives in its watching task, not here: the entry holds its group and control line.
struct WarmProcess {
  process::Child child;  // a process held by the entry itself (none for parked ones)
  std::optional<pid_t> process_group;
  std::optional<int64_t> task_alias;  // the task id the process's MCP bridge was started with
  std::string session_id;
  uint64_t fingerprint = 0;
  uint64_t entry_id = 0;
  std::chrono::steady_clock::time_point parked_at{};
  std::unique_ptr<WarmControl> control;
};
// Key: agent id and chat (none for the agent's own messages).
using WarmProcessKey = std::pair<std::string, std::optional<int64_t>>;
// How long a parked process may wait for its next turn, and how many may be parked at once.
struct WarmLimits {
  std::chrono::milliseconds idle_limit{600'000};
  std::size_t max_entries = 3;
};
struct WarmProcessTable {
  std::mutex mutex;
  std::multimap<WarmProcessKey, WarmProcess> entries;
  std::atomic<uint64_t> next_entry_id{0};
  // Kept for the life of the engine (tests shorten them before parking).
  Locked<WarmLimits> limits;
};

// SIGKILL to the record's process group (else the process), then reaped, and its watching task
// told to stop; errors ignored.
void kill_process_entry(WarmProcess& entry);

// Takes every entry whose key matches out of the table and ends it once the lock is released,
// so a slow exit never holds up the table. The process groups of those it ended.
std::vector<pid_t> stop_warm_processes(WarmProcessTable& table, const std::function<bool(const WarmProcessKey&)>& matches);
// The kept-alive programs of one thread, of any agent; other threads' programs keep running.
void stop_thread_processes(WarmProcessTable& table, int64_t thread_id);

}  // namespace pellakin::core

namespace pellakin::turn {
class StdinHandle;
}

namespace pellakin::core {

// The steering channel of a running claude turn (turn/steer_channel.hpp), under the key
// "{agent}#{task}": steering texts written but not yet echoed back by the program, and its input.
struct SteerEntry {
  std::vector<std::string> pending;
  std::shared_ptr<turn::StdinHandle> stdin;
  bool closed = false;
};

// One process of the last agent-process listing, as the owner saw it.
struct AgentProcess {
  int32_t pid = 0;
  std::string command;  // masked and cut
  std::optional<std::string> agent_id;
  int64_t started_at = 0;  // ms since 1970
};

// The last error text of a task's run (redacted, cut) and when it was recorded.
struct RunError {
  std::string text;
  int64_t at_ms = 0;
};

// What a channel task's run has streamed so far, and the thread's last message id at its start.
struct ChannelRun {
  std::string reply_text;
  int64_t watermark = 0;
};

// One task held back because its provider's usage limit was hit.
struct UsageHold {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  int64_t task_id = 0;
  std::string provider;
  std::optional<std::string> model;
  std::optional<int64_t> resets_at;
  std::string reason;
  bool waiting = false;
  std::string cause;
  // When the hold ends by itself (ms since 1970); never shown.
  int64_t wake_at_ms = 0;
};

// Provider and model pairs not to be used before their time (ms since 1970); entries are replaced, never removed.
using CooldownMap = std::map<std::pair<std::string, std::string>, int64_t>;

// One usage window of a provider plan, keyed by its name in a WindowMap.
struct UsageWindow {
  std::optional<double> utilization;  // the share used, 1.0 = all (the setting keeps percent)
  bool rejected = false;
  int64_t seen_ms = 0;
  std::optional<int64_t> resets_at_ms;
  bool operator==(const UsageWindow&) const = default;
};
using WindowMap = std::map<std::string, UsageWindow>;

// The usage windows of both command-line providers, each map under its own lock.
struct UsageWindows {
  Locked<WindowMap> claude;
  Locked<WindowMap> codex;
};

}  // namespace pellakin::core
