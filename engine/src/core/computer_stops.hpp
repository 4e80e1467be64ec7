#pragma once
// The moments until which computer use stays refused after a stop: per agent and engine-wide,
// with a counter that every stop moves on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/src/core/locked.hpp"

namespace pellakin::core {

struct ComputerStops {
  using Clock = std::chrono::steady_clock;
  Locked<std::map<std::string, Clock::time_point>> agent_until;
  Locked<std::optional<Clock::time_point>> all_until;
  std::atomic<uint64_t> generation{0};
  const std::chrono::milliseconds window{3000};
};

}  // namespace pellakin::core
