#include "engine/src/rt/tunnel_groups.hpp"

#include <algorithm>
#include <mutex>

#include "base/process/process.hpp"

namespace pellakin::rt {
namespace {
std::mutex& groups_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::vector<pid_t>& groups() {
  static auto* list = new std::vector<pid_t>();
  return *list;
}
}  // namespace

void register_tunnel_group(pid_t group) {
  std::lock_guard lock(groups_lock());
  groups().push_back(group);
}

void unregister_tunnel_group(pid_t group) {
  std::lock_guard lock(groups_lock());
  std::erase(groups(), group);
}

std::vector<pid_t> tunnel_groups() {
  std::lock_guard lock(groups_lock());
  return groups();
}

void kill_tunnel_groups() {
  std::lock_guard lock(groups_lock());
  for (pid_t g : groups()) process::kill_process_group(g);
  groups().clear();
}

}  // namespace pellakin::rt
