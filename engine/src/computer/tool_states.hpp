#pragma once
// The computer tools' memory of each agent (`AgentComputerState`: the task it serves, the stop
// marks, its snapshots and last screenshot, its counts) and the per-agent serial locks that let
// one computer call of an agent run at a time. One map under one lock; nothing is awaited while
// it is held.
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/async_lock.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/locked.hpp"

namespace pellakin::computer {

using Instant = std::chrono::steady_clock::time_point;

struct ScreenRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// How the pixels of the agent's last screenshot map to screen points.
struct ScreenshotMapping {
  ScreenRect rect;  // in points
  uint32_t width_px = 0, height_px = 0;
};

struct StoredSnapshot {
  std::string app;
  std::vector<SnapshotNode> nodes;
  uint64_t id = 0;
};

struct AgentComputerState {
  // The task served; everything below but the stop marks, the snapshot counter and the ipc
  // layer's call times starts afresh when another task calls.
  std::optional<int64_t> task;
  bool stopped = false;
  std::optional<int64_t> stopped_task;
  StopFlag stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<int64_t> thread;

  // The last screenshot: its mapping and instant (absent when its layout was unknown) and the
  // fingerprint of its image.
  std::optional<ScreenshotMapping> screenshot;
  std::optional<Instant> screenshot_at;
  uint64_t screenshot_hash = 0;

  // Snapshots whose refs are valid: the latest, and the one kept while internal ones follow.
  uint64_t snapshot_counter = 0;
  StoredSnapshot current;
  std::optional<StoredSnapshot> kept;
  bool last_was_internal = false;
  uint64_t screen_fingerprint = 0;
  uint64_t screen_changes = 0;

  uint32_t actions_taken = 0;
  std::vector<std::string> typed_texts;
  std::optional<std::string> app_in_front;
  std::optional<Instant> last_action_at;
  // Where the agent's last action left the real pointer (none: not known).
  std::optional<std::pair<int32_t, int32_t>> last_pointer;
  // The loop guard's memory: the last action's key, the screen-change count then, repeats.
  std::optional<std::string> loop_key;
  uint64_t loop_changes = 0;
  uint32_t loop_repeats = 0;
  // Failures of this task's actions; once ended, computer use stays ended for the task.
  uint32_t failures_in_row = 0;
  uint32_t same_error_streak = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> ended_reason;

  // Kept across tasks: when the ipc layer last answered this agent, and the model's time since
  // then that the next log entry carries once.
  std::optional<Instant> last_reply_at;
  std::optional<uint64_t> idle_before_ms;
};

// What a handed-over run (by task id) carries beyond its step record: its first refusal, which
// stays its refusal, and when the service first confirmed one of its actions (Unix ms).
struct ServiceRunMarks {
  std::optional<std::string> refusal;
  std::optional<int64_t> confirmed_at_ms;
};

// When the helper's presence was last checked and what the check found.
struct HelperPresence {
  Instant checked_at;
  bool present = false;
};

// Asks the service whether a run's next action may go ahead: the reply's data, none without an
// answer. Set by the runner, which holds the connection.
using ServiceConfirmExchange = std::function<rt::Task<std::optional<Json>>(core::CorePtr, int64_t)>;

// What was in front when the owner spoke a request, noted by the voice assistant for its task.
struct TaskScreenContext {
  int64_t task_id = 0;
  std::string app_name;
  std::string window_title;
  bool engine_in_front = false;  // the engine's own window: the app and window are those behind it
};

struct ToolStates {
  core::Locked<std::map<std::string, AgentComputerState, std::less<>>> agents;
  core::Locked<std::map<std::string, std::shared_ptr<async::AsyncLock>, std::less<>>> serial;
  // The agent that has the real mouse for one action.
  core::Locked<std::optional<std::string>> mouse_holder;
  core::Locked<std::map<int64_t, ServiceRunMarks>> service_runs;
  core::Locked<ServiceConfirmExchange> confirm_exchange;
  core::Locked<std::optional<HelperPresence>> helper_presence;
  // The newest spoken requests' screens, oldest first.
  core::Locked<std::deque<TaskScreenContext>> screen_contexts;
};

ToolStates& tool_states(core::Core& core);

// Runs `f(state)` under the map's lock, the agent's record created when missing.
template <class F>
auto with_agent_state(core::Core& core, std::string_view agent_id, F&& f) {
  return tool_states(core).agents.with([&](auto& map) {
    auto it = map.find(agent_id);
    if (it == map.end()) it = map.emplace(std::string(agent_id), AgentComputerState{}).first;
    return std::forward<F>(f)(it->second);
  });
}

// The agent's serial lock, made on first use and kept.
std::shared_ptr<async::AsyncLock> agent_serial_lock(core::Core& core, std::string_view agent_id);

// The record moved to `task`: a fresh stop flag, the fields of the old task emptied.
void move_state_to_task(AgentComputerState& state, int64_t task);

// Whole milliseconds from `since` to `now`, saturating; 0 when `now` lies before.
uint64_t elapsed_ms(Instant since, Instant now = std::chrono::steady_clock::now());

}  // namespace pellakin::computer
