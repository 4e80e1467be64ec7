#include "desktop/src/runner/engine_supervisor.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"

namespace pellakin::desktop::runner {

void EngineSupervisor::shutdown_engine() {
  std::lock_guard lock(mutex_);
  stop_engine();
}

void EngineSupervisor::stop_engine() {
  // No engine runs yet: nothing to stop.
}

bool EngineSupervisor::write_control_lines(const std::vector<Json>&) {
  std::lock_guard lock(mutex_);
  return false;  // no engine's standard input to write to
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
    keep_awake = prefs_.keep_awake = !prefs_.keep_awake;
  }
  auto saved = engine_settings_save();
  (void)write_control_lines({Json{{"keep_awake", keep_awake}, {"type", "set"}}});
  return saved;
}

Status EngineSupervisor::toggle_pause() {
  // No engine runs yet (the supervisor is not running): unpaused, saved.
  {
    std::lock_guard lock(mutex_);
    prefs_.paused = false;
  }
  return engine_settings_save();
}

void EngineSupervisor::set_switch_off_hooks(SwitchOffHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

void engine_switch_off(EngineSupervisor& supervisor) {
  std::lock_guard lock(supervisor.mutex_);
  supervisor.stop_engine();
  if (supervisor.hooks_.after_stop) supervisor.hooks_.after_stop();
  {
    std::lock_guard shared(supervisor.shared_mutex_);
    supervisor.engine_wanted_ = false;
  }
  if (supervisor.hooks_.after_marked_off) supervisor.hooks_.after_marked_off();
}

}  // namespace pellakin::desktop::runner
