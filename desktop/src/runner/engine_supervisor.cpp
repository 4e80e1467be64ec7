#include "desktop/src/runner/engine_supervisor.hpp"

namespace pellakin::desktop::runner {

void EngineSupervisor::shutdown_engine() {
  std::lock_guard lock(mutex_);
  // No engine runs yet: nothing to stop.
}

}  // namespace pellakin::desktop::runner
