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

}  // namespace pellakin::desktop
