#pragma once
// The account's projects as the service last listed them; empty until a list arrives.
#include <cstdint>
#include <mutex>
#include <vector>

#include "desktop/src/capture/project_mention.hpp"

namespace pellakin::desktop {

struct ProjectListState {
  std::mutex mutex;
  std::vector<capture::ProjectPair> list;
  uint64_t fetched_ms = 0;
};

// A copy of the list, taken under its lock.
inline std::vector<capture::ProjectPair> cached_projects(ProjectListState& projects) {
  std::lock_guard lock(projects.mutex);
  return projects.list;
}

}  // namespace pellakin::desktop
