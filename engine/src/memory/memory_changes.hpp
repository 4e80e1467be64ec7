#pragma once
// The hourly limit on memory changes that agents make through their tools: a process-wide
// table of each agent's recent change times, behind its own lock and never stored. The test
// and the record are separate holds, and the record follows only a change that succeeded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::memory {

inline constexpr std::size_t max_memory_changes_per_hour = 30;

// Drops every agent's times older than an hour, then refuses the agent at 30 left: "rate limit
// reached: at most 30 memory changes per hour". Records nothing.
Status check_memory_rate(std::string_view agent_id, int64_t now_ms);
void record_memory_change(std::string_view agent_id, int64_t now_ms);

}  // namespace pellakin::memory
