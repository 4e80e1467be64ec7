#pragma once
// Parts of the engine state that belong to the platform commands, computer use and the voice
// assistant, in the form the opening builds them; their subsystems add to them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "engine/src/agent_record/cursor.hpp"
#include "engine/src/core/computer_stops.hpp"
#include "engine/src/core/locked.hpp"

namespace pellakin::computer {
class ComputerBackend;
struct ToolStates;
}

namespace pellakin::core {

// The keep-awake hold: the program and, while it runs, its child.
struct KeepAwake {
  std::string home;
  std::string program = "caffeinate";
  std::string search_path;  // where the programs are looked up; empty: the login search path
  Locked<std::optional<process::Child>> child;
};

// Accepted SHA-256 digests (lower-case hexadecimal) of the two computer-use helper files for one
// processor.
struct HelperPin {
  std::string arch;
  std::vector<std::string> launcher_digests;      // agent-desktop
  std::vector<std::string> macos_helper_digests;  // agent-desktop-macos-helper
};

struct MacToolPaths {
  std::string screencapture = "/usr/sbin/screencapture";
  std::string sips = "/usr/bin/sips";
  std::string open = "/usr/bin/open";
};

// One computer-use step of a run handed over by the service, as it is reported back.
struct ComputerStep {
  uint32_t seq = 0;  // the run's action count after this step
  int64_t at = 0;
  std::string tool;
  std::string app;
  std::string target;
  std::string outcome;
  std::string detail;
  std::optional<std::chrono::steady_clock::time_point> thumbnail_due;
  std::optional<std::string> thumb;
};

// The computer-use record of one handed-over run.
struct ComputerRunLog {
  std::string app;  // the app the run works in now
  std::vector<ComputerStep> steps;
  uint32_t actions = 0;
  uint32_t counted_actions = 0;  // those that are not stops
  std::optional<int64_t> first_counted_at;
  // The budget the service gave the run, and the computer subagent it chose.
  std::string run_id;
  int64_t attempt = 0;
  int64_t started_at = 0;  // Unix ms
  uint32_t max_actions = 150;
  uint64_t max_seconds = 1'800;
  std::optional<std::string> subagent_model;
  std::optional<std::string> subagent_effort;
};

// Task id -> the record of its handed-over run.
struct ComputerRunLogs {
  std::mutex mutex;
  std::map<int64_t, ComputerRunLog> by_task;
};

struct ComputerState {
  std::filesystem::path computer_dir;
  std::optional<std::filesystem::path> bundle_binaries;
  std::optional<HelperPin> helper_pin;
  MacToolPaths tools;
  std::string decision_endpoint;
  // Agents whose computer use is switched on, and their running tasks, kept from the events:
  // an agent is at work on the computer while any of its tasks runs.
  Locked<std::set<std::string>> agents;
  Locked<std::map<std::string, std::set<int64_t>>> active_tasks;
  // The agent whose actions the on-screen cursor shows, the last cursor sent and the shared
  // sequence of cursor events (the first is 1).
  Locked<std::optional<std::string>> owner;
  Locked<std::optional<agent::AgentCursor>> last_cursor;
  std::atomic<uint64_t> cursor_seq{0};
  Locked<std::shared_ptr<agent::CursorOverlay>> overlay;
  std::shared_ptr<ComputerRunLogs> run_logs = std::make_shared<ComputerRunLogs>();
  // Takes a screen thumbnail for a task's step (task id, seq) into `computer_dir`/thumbs and
  // records it in the step; set by computer use, unset means no thumbnails.
  std::function<void(int64_t, uint32_t)> capture_thumbnail;
  ComputerStops stops;
  // The one backend through which computer use reaches the desktop, made at opening from the
  // fields above; its stop generation is `stops.generation`.
  std::shared_ptr<computer::ComputerBackend> backend;
  // The computer tools' per-agent records and serial locks, made on first use by computer use.
  std::once_flag tool_states_once;
  std::shared_ptr<computer::ToolStates> tool_states;
};

struct VoiceState {
  std::string speech_program = "/usr/bin/say";
};

}  // namespace pellakin::core
