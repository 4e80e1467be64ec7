// What the owner reads of the engine's state and the controls it sends a running engine: the
// snapshots, the saved owner settings and the control lines.
#include "desktop/src/runner/engine_supervisor.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "desktop/src/runner/engine_protocol.hpp"

namespace pellakin::desktop::runner {

EngineSnapshot EngineSupervisor::engine_status_snapshot() {
  EngineSnapshot snapshot;
  snapshot.has_credential = hooks_.credentials && hooks_.credentials->cached_present();
  std::lock_guard lock(mutex_);
  snapshot.engine = status_.engine;
  snapshot.refused = status_.refused;
  snapshot.paused = status_.prefs.paused;
  snapshot.keep_awake = status_.prefs.keep_awake;
  snapshot.state = status_.state;
  snapshot.engine_version = status_.engine_version;
  snapshot.start_error = status_.start_error;
  return snapshot;
}

Prefs EngineSupervisor::prefs() {
  std::lock_guard lock(mutex_);
  return status_.prefs;
}

// test seam
SupervisorStatus EngineSupervisor::status_copy() {
  std::lock_guard lock(mutex_);
  return status_;
}

bool EngineSupervisor::write_control_lines(const std::vector<Json>& lines) {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines)
    if (!write_line_locked(json::write_sorted(line) + "\n")) return false;
  return !lines.empty();
}

Status EngineSupervisor::engine_settings_save() {
  Prefs now = prefs();
  auto text = fmt::format("{{\n  \"keep_awake\": {},\n  \"paused\": {}\n}}", now.keep_awake, now.paused);
  if (auto ok = fs::write_file_atomic(settings_.settings_file, text); !ok)
    return std::unexpected("engine: settings not saved: " + ok.error());
  return {};
}

Status EngineSupervisor::toggle_keep_awake() {
  bool keep_awake = false;
  {
    std::lock_guard lock(mutex_);
    keep_awake = status_.prefs.keep_awake = !status_.prefs.keep_awake;
  }
  auto saved = engine_settings_save();
  {
    std::lock_guard lock(mutex_);
    (void)write_line_locked(engine_command_line(keep_awake ? ControlLine::SetKeepAwakeOn : ControlLine::SetKeepAwakeOff));
  }
  changed();
  return saved;
}

Status EngineSupervisor::toggle_pause() {
  bool paused = false;
  {
    std::lock_guard lock(mutex_);
    if (status_.running) {
      paused = status_.prefs.paused = !status_.prefs.paused;
    } else {
      status_.prefs.paused = false;
    }
  }
  auto saved = engine_settings_save();
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    running = status_.running;
    if (running) (void)write_line_locked(engine_command_line(paused ? ControlLine::Pause : ControlLine::Resume));
  }
  if (!running) {
    start_engine();
    return saved;
  }
  changed();
  return saved;
}

bool EngineSupervisor::send_set_line(const std::string& line, SetKind kind,
                                     const std::function<void(SupervisorStatus&)>& extra) {
  std::lock_guard lock(mutex_);
  if (!write_line_locked(line)) return false;
  if (!write_line_locked(engine_command_line(ControlLine::Status))) return false;
  if (status_.pending_sets.size() >= kMostPendingSets) status_.pending_sets.pop_front();
  status_.pending_sets.push_back(kind);
  if (extra) extra(status_);
  return true;
}

void EngineSupervisor::with_status(const std::function<void(SupervisorStatus&)>& f) {
  std::lock_guard lock(mutex_);
  f(status_);
}

std::optional<ComputerActive> EngineSupervisor::computer_user() {
  std::lock_guard lock(mutex_);
  if (!status_.engine) return std::nullopt;
  return status_.engine->computer_active;
}

}  // namespace pellakin::desktop::runner
