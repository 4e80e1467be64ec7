#pragma once
// What the local socket and its bridge requests keep in the engine state: whether ipc.sock
// listens, the per-agent send times behind the hourly and five-minute limits, and stand-ins for
// stale task ids. Each behind its own lock; none is stored.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/src/core/locked.hpp"

namespace pellakin::core {

// Agent id -> times (Unix ms) of its recent sends; a key exists only while its list is not empty.
using SendTimes = std::map<std::string, std::vector<int64_t>>;

struct IpcState {
  // Set once the socket listens, never reset; its lock serialises the start-up.
  Locked<bool> started;
  // How long a connection may take to send one complete line. Set before the server starts.
  std::chrono::milliseconds line_timeout{10'000};
  Locked<SendTimes> message_times;
  Locked<SendTimes> memory_times;
  Locked<SendTimes> followup_times;
  // Task id -> the id of the task that now stands in its place.
  Locked<std::map<int64_t, int64_t>> task_replacements;
};

}  // namespace pellakin::core
