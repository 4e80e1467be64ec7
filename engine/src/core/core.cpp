#include "engine/src/core/core.hpp"

#include <sys/wait.h>

#include <csignal>

namespace pellakin::core {

void kill_process_entry(WarmProcess& entry) {
  if (!entry.child.running()) return;
  entry.child.kill();
  (void)entry.child.wait();
}

}  // namespace pellakin::core
