#include "engine/src/turn/warm_processes.hpp"

#include <mutex>
#include <vector>

namespace pellakin::turn {

std::optional<core::WarmProcess> find_process_entry(std::multimap<core::WarmProcessKey, core::WarmProcess>& entries,
                                                    const core::WarmProcessKey& key) {
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  core::WarmProcess entry = std::move(it->second);
  entries.erase(it);
  return entry;
}

void stop_thread_processes(core::WarmProcessTable& table, int64_t thread_id) {
  std::vector<core::WarmProcess> taken;
  {
    std::lock_guard guard(table.mutex);
    std::vector<core::WarmProcessKey> keys;
    for (const auto& [key, entry] : table.entries) {
      if (key.second == thread_id) keys.push_back(key);
    }
    for (const auto& key : keys) {
      while (auto entry = find_process_entry(table.entries, key)) taken.push_back(std::move(*entry));
    }
  }
  // Killed after the lock is released, so a slow exit never holds up the table.
  for (auto& entry : taken) core::kill_process_entry(entry);
}

}  // namespace pellakin::turn
