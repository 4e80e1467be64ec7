#include "desktop/src/runner/engine_supervisor.hpp"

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
