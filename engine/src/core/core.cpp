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

std::vector<pid_t> stop_warm_processes(WarmProcessTable& table, const std::function<bool(const WarmProcessKey&)>& matches) {
  std::vector<WarmProcess> taken;
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(table.mutex);
    for (auto it = table.entries.begin(); it != table.entries.end();) {
      if (matches(it->first)) {
        taken.push_back(std::move(it->second));
        it = table.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : taken) {
    if (entry.process_group) groups.push_back(*entry.process_group);
    kill_process_entry(entry);
  }
  return groups;
}

void stop_thread_processes(WarmProcessTable& table, int64_t thread_id) {
  stop_warm_processes(table, [&](const WarmProcessKey& key) { return key.second == thread_id; });
}

}  // namespace pellakin::core
