#include "engine/src/core/core.hpp"

#include <sys/wait.h>

#include <csignal>

namespace pellakin::core {

void kill_process_entry(WarmProcess& entry) {
  // kill_process_group refuses ids below 2 and the engine's own group.
  if (entry.process_group) (void)process::kill_process_group(*entry.process_group);
  entry.control.reset();
  if (!entry.child.running()) return;
  entry.child.kill();
  (void)entry.child.wait();
}

}  // namespace pellakin::core
